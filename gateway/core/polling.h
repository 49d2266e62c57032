#pragma once

// When the outbox loops look again: an adaptive wait, cut short by a nudge.

#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace ostrel::gateway {

// Told after each committed unit of work.
class CommitNotifier {
 public:
  virtual ~CommitNotifier() = default;
  virtual Result<void> Notify(const Context& ctx, std::string_view lane) = 0;
};

class NotifyStrategy : public CommitNotifier {
 public:
  virtual Result<void> Close() = 0;
  // Ends after the current interval, at a nudge, or with the context (then failing).
  virtual Result<void> Wait(const Context& ctx, std::string_view lane) = 0;
};

// Waits `min_interval` at first, twice as long after each wait that ran out, up to `max_interval`,
// and `min_interval` again after a nudge. Nudges never block; any number given while nobody waits
// end the next wait at once, and count as one. Lanes are ignored. Safe from any thread; meant for
// one waiter.
class SqliteWalPollingStrategy final : public NotifyStrategy {
 public:
  SqliteWalPollingStrategy(Duration min_interval, Duration max_interval);

  Result<void> Notify(const Context& ctx, std::string_view lane) override;
  Result<void> Wait(const Context& ctx, std::string_view lane) override;
  // Does nothing: a closed strategy keeps working.
  Result<void> Close() override { return {}; }

  // How long the next wait lasts without a nudge.
  Duration current() const;

 private:
  const Duration min_interval_;
  const Duration max_interval_;
  mutable std::mutex mutex_;
  Duration current_;  // guarded by mutex_
  Wakeup nudge_;
};

}  // namespace ostrel::gateway
