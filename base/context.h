#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/time.h"

namespace ostrel {

namespace sql {
class Transaction;
}

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

// What a piece of work inherits from its caller: when to give up, and the open transaction.
// It is passed first, and every wait ends when it does. A default one never ends.
class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Whether the context was cancelled or has passed its deadline.
  bool Done() const;
  // Fails with kErrCanceled or kErrDeadlineExceeded once Done.
  Result<void> Check() const;

  // Ends after `timeout` at the latest.
  [[nodiscard]] Context WithTimeout(Duration timeout) const;
  // Never ends, and keeps the transaction: for what must be finished once it has begun.
  [[nodiscard]] Context WithoutCancel() const;
  // `transaction` must outlive the result's use, and belongs to the calling thread.
  [[nodiscard]] Context WithTransaction(sql::Transaction* transaction) const;

  // Fails as Check does if the context ends first.
  Result<void> Sleep(Duration duration) const;

  // Waits on `changed` until `ready()`. Fails as Check does if the context ends first.
  template <typename Lock, typename Predicate>
  Result<void> Wait(std::condition_variable_any& changed, Lock& lock, Predicate ready) const {
    const bool is_ready = deadline_ ? changed.wait_until(lock, stop_token_, *deadline_, ready)
                                    : changed.wait(lock, stop_token_, ready);
    if (is_ready) return {};
    return Fail(Reason());
  }

  // Signals cancellation only. Code that waits by other means also minds Remaining().
  const std::stop_token& stop_token() const { return stop_token_; }
  std::optional<Deadline> deadline() const { return deadline_; }
  // The time until the deadline, never negative; nothing if there is no deadline.
  std::optional<Duration> Remaining() const;

  sql::Transaction* transaction() const { return transaction_; }

 private:
  friend class CancelScope;

  Error Reason() const;

  std::stop_token stop_token_;
  std::optional<Deadline> deadline_;
  sql::Transaction* transaction_ = nullptr;
};

// A context that can be cancelled, from any thread. It also ends with its parent, when `also` is
// stopped, and when the scope is destroyed; copies of context() stay valid after that.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent = {}, const std::stop_token& also = {});
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { Cancel(); }

  const Context& context() const { return context_; }
  void Cancel() { source_.request_stop(); }

 private:
  struct Relay {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };

  std::stop_source source_;
  Context context_;
  std::stop_callback<Relay> from_parent_;
  std::stop_callback<Relay> from_also_;
};

}  // namespace ostrel
