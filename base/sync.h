#pragma once

// Ways for threads to wait for one another. Every wait ends when its context does.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace ostrel {

inline constexpr ErrorKind kErrQueueClosed{"queue closed"};

// A first-in, first-out queue between threads. Once closed it takes nothing, but what it holds can
// still be popped.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity) {}

  // Waits for room.
  Result<void> Push(const Context& ctx, T value) {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(changed_, lock, [&] { return closed_ || values_.size() < capacity_; }));
    if (closed_) return Fail(kErrQueueClosed);
    Put(std::move(value));
    return {};
  }

  // Returns false, and drops the value, if the queue is full or closed.
  bool TryPush(T value) {
    const std::lock_guard lock(mutex_);
    if (closed_ || values_.size() >= capacity_) return false;
    Put(std::move(value));
    return true;
  }

  // Waits for a value; one that is already there is returned even if `ctx` has ended. Fails with
  // kErrQueueClosed when the queue is closed and empty.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(changed_, lock, [&] { return closed_ || !values_.empty(); }));
    if (values_.empty()) return Fail(kErrQueueClosed);
    return Take();
  }

  std::optional<T> TryPop() {
    const std::lock_guard lock(mutex_);
    if (values_.empty()) return std::nullopt;
    return Take();
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  void Put(T value) {
    values_.push_back(std::move(value));
    changed_.notify_all();
  }

  T Take() {
    T value = std::move(values_.front());
    values_.pop_front();
    changed_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> values_;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
};

// A value that is set once, and that any number of threads can wait for.
template <typename T>
class OneShot {
 public:
  // Returns false if a value was set before; that one stays.
  bool Set(T value) {
    const std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    set_.notify_all();
    return true;
  }

  Result<T> Wait(const Context& ctx) const {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(set_, lock, [&] { return value_.has_value(); }));
    return Result<T>(std::in_place, *value_);
  }

  std::optional<T> Peek() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any set_;
  std::optional<T> value_;  // guarded by mutex_
};

// Cuts a loop's wait short. A notice given while nobody waits is kept; several count as one.
class Wakeup {
 public:
  void Notify();
  // Uses the notice up. Returns false if `timeout` passed or `ctx` ended without one.
  bool WaitFor(const Context& ctx, Duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable_any notified_;
  bool pending_ = false;  // guarded by mutex_
};

// A mutex for long holds, such as across a request: the wait for it ends with the context.
class CancellableMutex {
 private:
  struct Unlock {
    void operator()(CancellableMutex* mutex) const;
  };

 public:
  // Holds the mutex until it is destroyed or reset, on any thread.
  using Guard = std::unique_ptr<CancellableMutex, Unlock>;

  Result<Guard> Lock(const Context& ctx);

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;  // guarded by mutex_
};

}  // namespace ostrel
