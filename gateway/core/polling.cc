/*
 * Keeps the interval between two looks at the outbox, and lets a nudge end the wait early.
 */
#include "gateway/core/polling.h"

#include <algorithm>

namespace ostrel::gateway {

SqliteWalPollingStrategy::SqliteWalPollingStrategy(Duration min_interval, Duration max_interval)
    : min_interval_(min_interval), max_interval_(max_interval), current_(min_interval) {}

Result<void> SqliteWalPollingStrategy::Notify(const Context&, std::string_view) {
  nudge_.Notify();
  return {};
}

Result<void> SqliteWalPollingStrategy::Wait(const Context& ctx, std::string_view) {
  const Duration interval = current();
  // Waits without holding mutex_, so current() can be read meanwhile.
  const bool nudged = nudge_.WaitFor(ctx, interval);
  const std::lock_guard lock(mutex_);
  if (nudged) {
    current_ = min_interval_;
    return {};
  }
  TRY(ctx.Check());
  // From 50 ms with a limit of 2 s: 100, 200, 400, 800, 1600, then 2000.
  current_ = std::min(current_ * 2, max_interval_);
  return {};
}

Duration SqliteWalPollingStrategy::current() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace ostrel::gateway
