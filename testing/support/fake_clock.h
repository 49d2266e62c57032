#pragma once

#include <mutex>

#include "base/time.h"

namespace ostrel::test {

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'750'000'000)) : now_(start) {}

  Time Now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  void Advance(Duration duration) {
    const std::lock_guard lock(mutex_);
    now_ = now_ + duration;
  }

 private:
  mutable std::mutex mutex_;
  Time now_;  // guarded by mutex_
};

}  // namespace ostrel::test
