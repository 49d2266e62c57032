/*
 * Carries a stop token, a deadline and a transaction from caller to callee. Deriving a context
 * copies it and changes the copy, so the original is unaffected. Cancellation and deadline are
 * tested separately and joined only in the answers.
 */
#include "base/context.h"

#include <algorithm>
#include <mutex>

namespace ostrel {
namespace {

using std::chrono::steady_clock;

// Keeps deadlines clear of the clock's limit, whatever time-out a peer names.
constexpr Duration kLongestTimeout = 100 * 365 * 24h;

}  // namespace

bool Context::Done() const {
  return stop_token_.stop_requested() || (deadline_ && steady_clock::now() >= *deadline_);
}

Result<void> Context::Check() const {
  if (Done()) return Fail(Reason());
  return {};
}

Error Context::Reason() const {
  // Meaningful only once the context is done: whatever is not a cancellation is reported as the
  // deadline. Cancellation wins where both apply.
  return stop_token_.stop_requested() ? Error(kErrCanceled) : Error(kErrDeadlineExceeded);
}

Context Context::WithTimeout(Duration timeout) const {
  const Deadline deadline = steady_clock::now() + std::clamp(timeout, Duration(0), kLongestTimeout);
  Context result = *this;
  // A deadline only ever moves closer: with 5 s left, a time-out of 10 s still ends after 5 s.
  result.deadline_ = std::min(deadline, deadline_.value_or(deadline));
  return result;
}

Context Context::WithoutCancel() const { return Context().WithTransaction(transaction_); }

Context Context::WithTransaction(sql::Transaction* transaction) const {
  Context result = *this;
  result.transaction_ = transaction;
  return result;
}

Result<void> Context::Sleep(Duration duration) const {
  std::mutex mutex;
  // Never notified, and the predicate stays false, so only time or a stop ends the wait. The final
  // check asks this context, not the shortened one, so sleeping the full time succeeds.
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  (void)WithTimeout(duration).Wait(never, lock, [] { return false; });
  return Check();
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max<Duration>(*deadline_ - steady_clock::now(), 0s);
}

CancelScope::CancelScope(const Context& parent, const std::stop_token& also)
    : context_(parent),
      from_parent_(parent.stop_token(), Relay{source_}),
      from_also_(also, Relay{source_}) {
  // Keeps the parent's deadline and transaction but swaps in this scope's token, which the two
  // callbacks stop.
  context_.stop_token_ = source_.get_token();
}

}  // namespace ostrel
