#pragma once

// Routes domain events to the handlers registered for their names, inside the process.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {

class DomainEventHandler {
 public:
  virtual ~DomainEventHandler() = default;
  // The one event name it serves, asked once when it is registered.
  virtual std::string EventName() const = 0;
  virtual Result<void> Handle(const Context& ctx, const DomainEventPtr& event) = 0;
};

// Sees every event that went through all its handlers. Runs on the dispatching thread, so it
// must be quick.
using DomainEventCallback = std::function<void(const Context&, const DomainEventPtr&)>;

class InternalMediator {
 public:
  virtual ~InternalMediator() = default;
  // Runs the event's handlers on the calling thread in the order registered and stops at the
  // first failure, which it returns; when all succeed (or there are none) the callbacks run.
  virtual Result<void> Dispatch(const Context& ctx, const DomainEventPtr& event) = 0;
  // Queues the event for the mediator's own thread, waiting while the queue is full.
  virtual Result<void> Publish(const Context& ctx, DomainEventPtr event) = 0;
  virtual void Register(std::shared_ptr<DomainEventHandler> handler) = 0;
  virtual void RegisterCallback(DomainEventCallback callback) = 0;
  virtual void Start(const Context& ctx) = 0;
  // Dispatches what is queued, then ends the thread. Publish fails from then on.
  virtual void Stop() = 0;
};

// Handlers and callbacks run without the mediator's lock, so they may register more (taking
// effect from the next event). A handler that throws fails with "handler panicked: <what>"; a
// callback that throws is logged and passed over. Safe from any thread.
class ChannelMediator final : public InternalMediator {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  ChannelMediator();
  ~ChannelMediator() override;

  Result<void> Dispatch(const Context& ctx, const DomainEventPtr& event) override;
  Result<void> Publish(const Context& ctx, DomainEventPtr event) override;
  void Register(std::shared_ptr<DomainEventHandler> handler) override;
  void RegisterCallback(DomainEventCallback callback) override;
  void Start(const Context& ctx) override;
  void Stop() override;

 private:
  using Handlers = std::vector<std::shared_ptr<DomainEventHandler>>;

  struct Envelope {
    DomainEventPtr event;
  };

  // The handlers of the event's name and the callbacks, as they are now.
  std::pair<Handlers, std::vector<DomainEventCallback>> Lookup(const std::string& name) const;
  void DispatchQueued(const DomainEventPtr& event);

  mutable std::shared_mutex mutex_;
  std::map<std::string, Handlers, std::less<>> handlers_;  // guarded by mutex_
  std::vector<DomainEventCallback> callbacks_;             // guarded by mutex_
  Queue<Envelope> queue_{kQueueCapacity};
  std::atomic<bool> stopped_ = false;
  std::optional<TaskGroup> task_;
};

// Runs a handler, turning what it throws into "handler panicked: <what>", logged with `what` as
// the log message.
Result<void> GuardedHandle(std::string_view what, DomainEventHandler& handler, const Context& ctx,
                           const DomainEventPtr& event);

// The text of the exception being handled. Only inside a catch block.
std::string CaughtText();

// Runs a callback; what it throws is logged under `what` and goes no further.
template <typename Callback, typename Event>
void GuardedCall(std::string_view what, const Callback& callback, const Context& ctx,
                 const Event& event) {
  try {
    callback(ctx, event);
  } catch (...) {
    Log().Error(what, {{"event", event->GetEventName()}, {"panic", CaughtText()}});
  }
}

}  // namespace ostrel::gateway
