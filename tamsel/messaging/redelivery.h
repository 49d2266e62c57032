#pragma once

// Gets received messages that were left unacknowledged delivered again. A message is left so when
// its state could not be stored (a full disk, a database busy past its time-out) or an event
// handler refused it; the service sends such a message again only when the device next logs in,
// which without help may be days away. So once a message is left, this drops the connection after
// a short wait, unless a login comes first: the automatic reconnection logs in anew and the
// service delivers every unacknowledged message again. When messages are left again after such a
// reconnection (the store still cannot write), each further wait is twice as long as the one
// before, up to kMaxWait; a message handled in between starts the waits from the first again.
// Nothing is done while no message was left.
//
// Thread-safe. Destroying it ends a wait in progress and waits for its thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace ostrel::tamsel {

class Redelivery {
 public:
  static constexpr Duration kMaxWait = 5min;

  // `reconnect` drops the connection so that the client reconnects and logs in by itself, and
  // returns false when there was none to drop; it is called on a thread of this object's own.
  // `first_wait` is asked whenever a wait starts.
  Redelivery(std::function<bool()> reconnect, std::function<Duration()> first_wait, Logger log);
  ~Redelivery();
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  // The message `id` was left unacknowledged for the service to deliver again.
  void LeftUnacknowledged(const std::string& id);
  // A message was handled and acknowledged: the store writes again.
  void Handled();
  // A login completed: whatever was left unacknowledged before comes again with it.
  void LoggedIn();

 private:
  void Wait(const Context& ctx, std::uint64_t round, Duration wait);

  const std::function<bool()> reconnect_;
  const std::function<Duration()> first_wait_;
  const Logger log_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int left_ = 0;             // guarded by mutex_; since the last login
  bool waiting_ = false;     // guarded by mutex_
  std::uint64_t round_ = 0;  // guarded by mutex_; a wait ends early once it changes
  int reconnections_ = 0;    // guarded by mutex_; made since a message was last handled
  TaskGroup tasks_;          // last: its thread uses everything above
};

}  // namespace ostrel::tamsel
