#pragma once

// The bytes of request bodies that requests in progress hold, within a capacity. A request takes
// room for its body before reading it and gives it back once answered; one that finds no room
// waits, and so does its client, whose body stays unread. Small bodies pass beside large ones that
// wait. Safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::gateway {

class BodyBudget {
 public:
  // Room taken from a budget, given back when it goes; it must not outlive the budget.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // Room for `bytes`, or for the whole capacity when they are more. Fails when `ctx` ends first.
  Result<Hold> Take(const Context& ctx, std::size_t bytes);

 private:
  void Give(std::size_t bytes);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t held_ = 0;  // guarded by mutex_
};

}  // namespace ostrel::gateway
