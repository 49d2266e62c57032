/*
 * Start and Stop move one cursor, started_, over the same list of hooks: Start counts it up, Stop
 * counts it down. A hook whose start fails is not counted, so the rollback begins with the hook
 * before it. Both run actions through RunGuarded, which turns a thrown exception into an error
 * like any other.
 */
#include "gateway/lifecycle.h"

#include <optional>

#include "base/log.h"
#include "base/tasks.h"

namespace ostrel::gateway {
namespace {

Result<void> RunGuarded(const Lifecycle::Action& action, const Context& ctx) {
  Result<void> result;
  if (auto ran = CatchExceptions([&] { result = action(ctx); }); !ran) return ran;
  return result;
}

}  // namespace

Result<void> Lifecycle::Start(const Context& ctx) {
  for (; started_ < hooks_.size(); ++started_) {
    const Hook& hook = hooks_[started_];
    // A hook without a start still counts as started, so its stop runs later.
    if (!hook.start) continue;
    if (auto started = RunGuarded(hook.start, ctx); !started) {
      const Error failure = started.error().Wrap(fmt::format("start {}", hook.name));
      Log().Error("start failed, rolling back", {{"hook", hook.name}, {"error", started.error()}});
      (void)Stop(ctx);
      return Fail(failure);
    }
  }
  return {};
}

Result<void> Lifecycle::Stop(const Context& ctx) {
  std::optional<Error> first;
  while (started_ > 0) {
    if (auto alive = ctx.Check(); !alive) {
      Log().Error("stop budget spent", {{"remaining", started_}});
      return Fail(first.value_or(alive.error()));
    }
    // Counted down before the stop runs, so a stop that fails is not tried again by a later Stop.
    const Hook& hook = hooks_[--started_];
    if (!hook.stop) continue;
    if (auto stopped = RunGuarded(hook.stop, ctx); !stopped) {
      Log().Error("stop failed", {{"hook", hook.name}, {"error", stopped.error()}});
      if (!first) first = stopped.error().Wrap(fmt::format("stop {}", hook.name));
    }
  }
  if (first) return Fail(*first);
  return {};
}

}  // namespace ostrel::gateway
