#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/context.h"
#include "gateway/http/sockets.h"

namespace ostrel::gateway {

// The poll event of a peer that has finished sending, where the system tells it.
#ifdef POLLRDHUP
constexpr short kPeerDone = POLLRDHUP;
#else
constexpr short kPeerDone = 0;
#endif

// Notices that a client has gone away while its request runs, and ends the request's context. A
// client that sends more (its body, a pipelined request) is alive; where the system tells when a
// peer has finished sending, it is still watched for that, so that one that hangs up after sending
// a part of its body is noticed too. Once what it sent has been read, Rearm watches it as before.
//
// Most requests end within milliseconds, so a request is polled only once it has lasted a round
// (50 ms); quick ones never wake this thread, and the watcher sleeps for good only after a second
// without requests.
class DisconnectWatcher {
 public:
  std::uint64_t Watch(int fd, CancelScope& request) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, &request});
    if (std::exchange(sleeping_, false)) wake_.Notify();
    return id;
  }

  // After it returns, `request` is no longer touched, and the socket is soon out of the poll, so
  // that closing it takes effect.
  void Unwatch(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    if (found->second.polled) wake_.Notify();
    entries_.erase(found);
  }

  // After what the client had sent has been read: watches for its end again, as Watch does.
  void Rearm(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
      found->second.events = kWhole;
    }
  }

  void Wake() const { wake_.Notify(); }

  // Polls the requests watched until `ctx` ends.
  void Run(const Context& ctx);

 private:
  static constexpr int kRoundMs = 50;
  static constexpr short kWhole = POLLIN | kPeerDone;

  struct Entry {
    int fd;
    CancelScope* request;
    short events = kWhole;
    bool seen = false;
    bool polled = false;
  };

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;               // guarded by mutex_
  bool sleeping_ = false;                   // guarded by mutex_
  WakePipe wake_;
};

}  // namespace ostrel::gateway
