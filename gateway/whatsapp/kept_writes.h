#pragma once

// Writes that a live channel must not lose: the record of its device, the events of its status
// changes, the events of the messages it sent. Each is tried at once; one that fails is kept and
// tried again every `interval`, on a task of the keeper's own, until it is stored or the keeper
// goes, which drops what still waits.
//
// Two shapes. Of a kind where only the latest counts (a status, a device), a write replaces the
// one of its kind that waits, and the change it records and its first try run under that kind's
// lock, so that the writes of one kind land in the order of their changes and an older one is
// never stored after a newer. Of a kind where each counts (a sent message), every write is kept,
// oldest first.
//
// Safe from any thread. A write runs on the caller's thread at first and on the keeper's task
// later, never two of one kind at once; it must not call back into the keeper. A change may keep
// a write of another kind, as long as no two kinds are ever taken in both orders.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace ostrel::gateway::whatsapp {

class KeptWrites {
 public:
  using Write = std::function<Result<void>()>;

  // `owner` names the channel in the log lines, under `owner_key`.
  KeptWrites(Logger log, std::string owner_key, std::string owner, Duration interval);
  KeptWrites(const KeptWrites&) = delete;
  KeptWrites& operator=(const KeptWrites&) = delete;
  ~KeptWrites();

  // Runs `change`, then tries the write that it returns (nothing to write: an empty function),
  // under the lock of `kind`; whatever of that kind waited is out of date from now on. The result
  // of the first try; when it failed, the write waits in its kind's place. `what` names the write
  // in the log line of a later success.
  Result<void> Latest(std::string_view kind, std::string_view what,
                      const std::function<Write()>& change);
  // Tries `write`; when it fails, keeps it behind the others that wait. The result of that try.
  Result<void> Each(std::string_view what, Write write);

  // Whether anything waits to be stored.
  bool Waiting() const;

 private:
  struct Kept {
    std::string what;
    Write write;
  };
  struct Kind {
    std::mutex order;            // held across the change and each try of the kind's write
    std::optional<Kept> latest;  // guarded by KeptWrites::mutex_
  };

  Kind& KindOf(std::string_view kind);
  // Starts the retrying task unless it runs. Requires mutex_.
  void RetryLocked();
  // One round over what waits; whether anything still waits, which otherwise ends the task.
  bool RetryOnce();
  void Stored(const std::string& what) const;

  const Logger log_;
  const std::string owner_key_;
  const std::string owner_;
  const Duration interval_;

  mutable std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mutex_; nodes never move
  std::deque<Kept> each_;                           // guarded by mutex_
  // Whether a task retries; there is one at most, so what waits is tried in order.
  bool retrying_ = false;  // guarded by mutex_

  TaskGroup tasks_;  // last: its task uses everything above
};

}  // namespace ostrel::gateway::whatsapp
