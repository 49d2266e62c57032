#pragma once

// Carries integration events out of the gateway: each becomes a row of the shared outbox on its
// lane, where the daemon reads it. A mediator that accepts handlers also consumes its lane.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "base/time.h"
#include "gateway/core/events.h"
#include "gateway/core/outbox_lane.h"
#include "gateway/core/polling.h"

namespace ostrel::gateway {

inline constexpr std::string_view kIntegrationLane = "integration";

class IntegrationEventHandler {
 public:
  virtual ~IntegrationEventHandler() = default;
  virtual std::string EventName() const = 0;
  virtual Result<void> Handle(const Context& ctx, const IntegrationEventPtr& event) = 0;
};

using IntegrationEventCallback = std::function<void(const Context&, const IntegrationEventPtr&)>;

class ExternalMediator {
 public:
  virtual ~ExternalMediator() = default;
  virtual Result<void> Publish(const Context& ctx, const IntegrationEventPtr& event) = 0;
  // Publish in two halves, for an event that must be stored exactly when other rows are: Stage
  // writes its row in the transaction that `tx` carries (and fails without one), so that it is
  // kept if and only if that transaction commits; Announce, after the commit, tells the
  // callbacks and nudges the loop.
  virtual Result<void> Stage(const Context& tx, const IntegrationEventPtr& event) = 0;
  virtual void Announce(const Context& ctx, const IntegrationEventPtr& event) = 0;
  virtual Result<void> Register(std::shared_ptr<IntegrationEventHandler> handler) = 0;
  virtual void RegisterCallback(IntegrationEventCallback callback) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// Safe from any thread. Handlers and callbacks run without its lock; what they throw is caught.
class SqlExternalMediator final : public ExternalMediator {
 public:
  // Egress only: refuses handlers, and its loop touches no database.
  static std::unique_ptr<SqlExternalMediator> WithoutIngress(sql::Pool& db, std::string lane,
                                                             NotifyStrategy& notify,
                                                             const Clock& clock = SystemClock());
  static std::unique_ptr<SqlExternalMediator> WithIngress(sql::Pool& db, std::string lane,
                                                          NotifyStrategy& notify,
                                                          const Clock& clock = SystemClock());
  ~SqlExternalMediator() override;

  // Writes the event as an outbox row through the pool (once: the same envelope again changes
  // nothing), then calls the callbacks and nudges the loop. It never joins a transaction, and
  // refuses a context that carries one: it would wait for that transaction's own write lock.
  // Publish after the unit of work has returned.
  Result<void> Publish(const Context& ctx, const IntegrationEventPtr& event) override;
  // Only in a transaction of this mediator's pool.
  Result<void> Stage(const Context& tx, const IntegrationEventPtr& event) override;
  void Announce(const Context& ctx, const IntegrationEventPtr& event) override;
  Result<void> Register(std::shared_ptr<IntegrationEventHandler> handler) override;
  void RegisterCallback(IntegrationEventCallback callback) override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& ctx) override;

  // Claims one batch of rows whose names have handlers and dispatches them; gives how many.
  Result<int> DrainOnce(const Context& ctx);

 private:
  SqlExternalMediator(sql::Pool& db, std::string lane, NotifyStrategy& notify, const Clock& clock,
                      bool egress_only);
  // Writes the event's row through the pool, joining the transaction that `ctx` carries if any.
  Result<void> Insert(const Context& ctx, const IntegrationEventPtr& event);
  // Runs the handlers of the row's event in order; the first failure ends it.
  Result<void> Dispatch(const Context& ctx, const OutboxRow& row);

  sql::Pool& db_;
  const std::string source_;
  NotifyStrategy& notify_;
  const Clock& clock_;
  const bool egress_only_;
  OutboxLane lane_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<IntegrationEventHandler>>, std::less<>>
      handlers_;                                     // guarded by mutex_
  std::vector<IntegrationEventCallback> callbacks_;  // guarded by mutex_
  OutboxLoop loop_;
};

}  // namespace ostrel::gateway
