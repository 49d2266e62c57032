#pragma once

// The bytes of request bodies that requests in progress hold, within a capacity. A request takes
// room for its body as it reads it (all at once when its length is declared, as it grows when it
// comes in chunks) and gives it back once answered; one that finds no room waits, and so does its
// client, whose body stays unread. Small bodies pass beside large ones that wait. Safe from any
// thread.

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
    explicit Hold(BodyBudget& budget) : budget_(&budget) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

    // Holds `bytes` in all, or the whole capacity when they are more, waiting for what is
    // missing. Fails when `ctx` ends first, and then holds what it held before.
    Result<void> GrowTo(const Context& ctx, std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

 private:
  Result<void> Take(const Context& ctx, std::size_t bytes);
  void Give(std::size_t bytes);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t held_ = 0;  // guarded by mutex_
};

}  // namespace ostrel::gateway
