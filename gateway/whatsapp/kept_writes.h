#pragma once

// Writes that a channel must not lose: the record of its device, the events of its status changes,
// the events of the messages it sent. Each is tried at once; one that fails is kept and tried
// again every `interval`, on a task of the keeper's own, until it is stored, Flush gives up on it,
// or the keeper goes, which drops what still waits. A keeper outlives the live channels that use
// it (see ChannelKeep), so its writes must not use a live channel.
//
// Two shapes. Of a kind where only the latest counts (a status, a device), a write replaces the
// one of its kind that waits, and the change it records and its first try run under that kind's
// lock, so that the writes of one kind land in the order of their changes and an older one is
// never stored after a newer. Of a kind where each counts (a sent message), every write is kept,
// oldest first.
//
// Safe from any thread. A write runs on the caller's thread at first and on the keeper's task
// later, never two of one kind at once; it must not call back into the keeper. A change may keep
// a write of another kind, as long as no two kinds are ever taken in both orders. A write is given
// the context of its try and ends when it does: a try of the keeper's task when the keeper stops
// it, a try of the stop's flush with the flush.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace ostrel::gateway::whatsapp {

class KeptWrites {
 public:
  using Write = std::function<Result<void>(const Context& ctx)>;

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
  // As Latest, for a change that may find nothing to change: then it returns none, and what waits
  // of the kind stays as it is.
  Result<void> LatestIfChanged(std::string_view kind, std::string_view what,
                               const std::function<std::optional<Write>()>& change);
  // Tries `write`; when it fails, keeps it behind the others that wait. The result of that try.
  Result<void> Each(std::string_view what, Write write);

  // Whether anything waits to be stored.
  bool Waiting() const;

  // For the stop: ends the retrying task and tries what waits on the caller's thread, every
  // `interval`, until all is stored or `ctx` ends, each try bounded by `ctx`; a kind whose write a
  // caller is trying just then is left to that try. What still waits then is dropped, and logged;
  // Flush returns by the end of `ctx`. Writes kept from then on are tried only once.
  void Flush(const Context& ctx);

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
  // One round over what waits, each try bounded by `ctx`; whether anything still waits, which
  // otherwise ends the task. Never run by two threads at once.
  bool RetryOnce(const Context& ctx);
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

// What one channel keeps from one live channel to the next, since a restart, a logout and a stop
// end the live channel while what it could not store yet must still be stored: its kept writes,
// and the device that its row records, or will once they are stored. Each live channel of the id
// uses the same one in turn, so a new one runs on the device its predecessor paired, not on the
// row's older record. Safe from any thread.
class ChannelKeep {
 public:
  ChannelKeep(Logger log, const std::string& channel_id, Duration interval)
      : writes_(std::move(log), "instanceId", channel_id, interval) {}

  KeptWrites& writes() { return writes_; }

  // The device last recorded by a live channel of the id, stored or waiting to be; none before
  // the first record of this process.
  std::optional<std::string> Device() const;
  void SetDevice(const std::string& device);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> device_;  // guarded by mutex_
  KeptWrites writes_;                  // last: its task may run writes that use the above
};

}  // namespace ostrel::gateway::whatsapp
