#include "gateway/http/body_budget.h"

#include <algorithm>

namespace ostrel::gateway {

BodyBudget::Hold::~Hold() {
  if (budget_ != nullptr) budget_->Give(bytes_);
}

Result<BodyBudget::Hold> BodyBudget::Take(const Context& ctx, std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  if (bytes == 0) return Hold();
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] { return held_ + bytes <= capacity_; }));
  held_ += bytes;
  return Hold(this, bytes);
}

void BodyBudget::Give(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace ostrel::gateway
