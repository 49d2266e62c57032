#pragma once

// Hands the gateway's stored domain events to the in-process mediator, at least once and oldest
// first. A row whose handlers fail is tried again when its lease runs out, and given up at the
// fifth failure; it does not hold back the rows after it.

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "base/time.h"
#include "gateway/core/events.h"
#include "gateway/core/mediator.h"
#include "gateway/core/outbox_lane.h"
#include "gateway/core/polling.h"

namespace ostrel::gateway {

class SqliteOutboxDispatcher {
 public:
  // Reads the lane "gateway" and waits on `notify` between batches, the strategy that the unit of
  // work nudges after each commit.
  SqliteOutboxDispatcher(sql::Pool& db, InternalMediator& mediator, NotifyStrategy& notify,
                         const Clock& clock = SystemClock());

  // Starts the loop on its own thread, unless it runs. First gives back the claims that an
  // earlier run left on the lane, since no other consumer can hold them: `ctx` bounds that.
  void Start(const Context& ctx);
  // Ends the loop and waits for it. The row in hand finishes and is written down; the rest of its
  // batch is given back, due again at the next start.
  void Stop();

  // Claims one batch and dispatches its rows one after another; gives how many it claimed.
  Result<int> DrainOnce(const Context& ctx);

  // The event that handlers receive for a row: the envelope it holds, its payload left as JSON.
  static DomainEventPtr ToRawDomainEvent(const OutboxRow& row);

 private:
  InternalMediator& mediator_;
  OutboxLane lane_;
  OutboxLoop loop_;
};

}  // namespace ostrel::gateway
