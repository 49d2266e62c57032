/*
 * Both types change a flag under its mutex and then notify, so a waiter that tests the flag under
 * the same mutex cannot miss the change.
 */
#include "base/sync.h"

namespace ostrel {

void Wakeup::Notify() {
  const std::lock_guard lock(mutex_);
  pending_ = true;
  notified_.notify_all();
}

bool Wakeup::WaitFor(const Context& ctx, Duration timeout) {
  std::unique_lock lock(mutex_);
  (void)ctx.WithTimeout(timeout).Wait(notified_, lock, [&] { return pending_; });
  // The flag decides, not the wait's result: a notice that arrives just as time runs out still
  // counts.
  return std::exchange(pending_, false);
}

Result<CancellableMutex::Guard> CancellableMutex::Lock(const Context& ctx) {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(released_, lock, [&] { return !held_; }));
  held_ = true;
  return Guard(this);
}

void CancellableMutex::Unlock::operator()(CancellableMutex* mutex) const {
  const std::lock_guard lock(mutex->mutex_);
  mutex->held_ = false;
  mutex->released_.notify_all();
}

}  // namespace ostrel
