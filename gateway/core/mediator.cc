/*
 * Delivers domain events along two paths that share one table of handlers and callbacks. Dispatch
 * works on the caller's thread and reports the first failure; Publish puts the event in a bounded
 * queue, which the task made by Start empties through DispatchQueued. Both take a snapshot with
 * Lookup first, so that no handler runs under the lock. Stop closes the queue, waits for the task
 * and dispatches what is left.
 */
#include "gateway/core/mediator.h"

#include <exception>
#include <mutex>

namespace ostrel::gateway {

std::string CaughtText() {
  try {
    // Rethrows the exception in flight to learn its type; with none in flight this would call
    // std::terminate.
    throw;
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

Result<void> GuardedHandle(std::string_view what, DomainEventHandler& handler, const Context& ctx,
                           const DomainEventPtr& event) {
  try {
    return handler.Handle(ctx, event);
  } catch (...) {
    const std::string panic = CaughtText();
    // typeid on a reference to a polymorphic object gives its dynamic type, so the log names the
    // concrete handler.
    Log().Error(what, {{"event", event->GetEventName()},
                       {"handler", TypeName(typeid(handler))},
                       {"panic", panic}});
    return Fail("handler panicked: {}", panic);
  }
}

ChannelMediator::ChannelMediator() = default;

ChannelMediator::~ChannelMediator() {
  // The task uses this object, so it must be joined before the members go. Without a running task,
  // events still queued are dropped undispatched.
  if (task_) Stop();
}

std::pair<ChannelMediator::Handlers, std::vector<DomainEventCallback>> ChannelMediator::Lookup(
    const std::string& name) const {
  const std::shared_lock lock(mutex_);
  const auto found = handlers_.find(name);
  return {found == handlers_.end() ? Handlers() : found->second, callbacks_};
}

Result<void> ChannelMediator::Dispatch(const Context& ctx, const DomainEventPtr& event) {
  const auto [handlers, callbacks] = Lookup(event->GetEventName());
  for (const auto& handler : handlers) {
    TRY(GuardedHandle("internal mediator: handler panicked", *handler, ctx, event));
  }
  for (const auto& callback : callbacks) {
    GuardedCall("internal mediator: callback panicked", callback, ctx, event);
  }
  return {};
}

// Nobody waits for the result here, so a failure is logged and the remaining handlers and the
// callbacks still run, unlike in Dispatch.
void ChannelMediator::DispatchQueued(const DomainEventPtr& event) {
  // The publisher may be long gone: its context is not carried over, so its end cuts nothing
  // short and no transaction of its outlives it here.
  const Context ctx;
  const auto [handlers, callbacks] = Lookup(event->GetEventName());
  for (const auto& handler : handlers) {
    if (auto handled = GuardedHandle("internal mediator: handler panicked", *handler, ctx, event);
        !handled) {
      Log().Error("domain event handler failed",
                  {{"event", event->GetEventName()}, {"error", handled.error()}});
    }
  }
  for (const auto& callback : callbacks) {
    GuardedCall("internal mediator: callback panicked", callback, ctx, event);
  }
}

Result<void> ChannelMediator::Publish(const Context& ctx, DomainEventPtr event) {
  if (stopped_) return Fail("mediator is stopped, dropping event {}", event->GetEventName());
  // Taken now because the event is moved into the queue, and the message below still needs its
  // name.
  const std::string name = event->GetEventName();
  auto pushed = queue_.Push(ctx, Envelope{std::move(event)});
  if (!pushed && pushed.error().Is(kErrQueueClosed)) {
    return Fail("mediator stopped while publishing event {}", name);
  }
  return pushed;
}

void ChannelMediator::Register(std::shared_ptr<DomainEventHandler> handler) {
  // Read before the handler is moved, and before the lock, so that no handler code runs under it.
  std::string name = handler->EventName();
  const std::unique_lock lock(mutex_);
  handlers_[std::move(name)].push_back(std::move(handler));
}

void ChannelMediator::RegisterCallback(DomainEventCallback callback) {
  const std::unique_lock lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

void ChannelMediator::Start(const Context&) {
  if (task_) return;
  task_.emplace();
  task_->Spawn("internal mediator", [this](const Context&) {
    // Ends only when Stop has closed the queue and everything in it is dispatched.
    while (auto envelope = queue_.Pop(Context())) DispatchQueued(envelope->event);
  });
}

void ChannelMediator::Stop() {
  // Closing comes first: it is what lets the task's Pop loop end, and Join would otherwise wait
  // forever.
  queue_.Close();
  if (task_) {
    task_->Join();
    task_.reset();
  }
  // What was queued without a task to take it is dispatched here.
  while (auto envelope = queue_.TryPop()) DispatchQueued(envelope->event);
  stopped_ = true;
}

}  // namespace ostrel::gateway
