/*
 * Counts held bytes under one mutex: growing waits until the missing bytes fit, and giving back
 * wakes every waiter.
 */
#include "gateway/http/body_budget.h"

#include <algorithm>

namespace ostrel::gateway {

BodyBudget::Hold::~Hold() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
}

Result<void> BodyBudget::Hold::GrowTo(const Context& ctx, std::size_t bytes) {
  // Without the cap, a request beyond the capacity could never satisfy the wait in Take.
  bytes = std::min(bytes, budget_->capacity_);
  if (bytes <= bytes_) return {};
  TRY(budget_->Take(ctx, bytes - bytes_));
  bytes_ = bytes;
  return {};
}

Result<void> BodyBudget::Take(const Context& ctx, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] { return held_ + bytes <= capacity_; }));
  held_ += bytes;
  return {};
}

void BodyBudget::Give(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace ostrel::gateway
