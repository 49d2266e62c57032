#pragma once

// Stores domain events: for each, a row of the event log and a row of the outbox on the lane
// "gateway", which the outbox dispatcher hands to the in-process handlers.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/core/events.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

inline constexpr std::string_view kGatewayLane = "gateway";

class DomainEventRepository {
 public:
  virtual ~DomainEventRepository() = default;
  virtual Result<void> Save(const Context& ctx, const DomainEventPtr& event) = 0;
  virtual Result<void> SaveAll(const Context& ctx, const std::vector<DomainEventPtr>& events) = 0;
};

// Writes each call as one unit of work: inside the caller's when the context carries one,
// otherwise its own, whose commit wakes the outbox dispatcher. So an event is never stored
// without its outbox row. Saving the same envelope again changes nothing and succeeds.
class SqliteDomainEventRepository final : public DomainEventRepository {
 public:
  SqliteDomainEventRepository(const SqliteStore& store, UnitOfWork& unit_of_work,
                              const Clock& clock = SystemClock())
      : store_(store), unit_of_work_(unit_of_work), clock_(clock) {}

  Result<void> Save(const Context& ctx, const DomainEventPtr& event) override;
  Result<void> SaveAll(const Context& ctx, const std::vector<DomainEventPtr>& events) override;

 private:
  Result<void> Write(const Context& ctx, const DomainEventI& event, Time batch_time);

  const SqliteStore& store_;
  UnitOfWork& unit_of_work_;
  const Clock& clock_;
};

}  // namespace ostrel::gateway
