/*
 * Cancels a request's scope when its client's socket ends. Each round gathers the sockets under
 * mutex_, polls with the lock released so that Watch and Unwatch need not wait, then locks again
 * and looks each id up afresh.
 */
#include "gateway/http/disconnect_watcher.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/time.h"

namespace ostrel::gateway {

void DisconnectWatcher::Run(const Context& ctx) {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  Stopwatch since_busy;
  while (!ctx.Done()) {
    fds.clear();
    ids.clear();
    int timeout_ms = kRoundMs;
    {
      const std::lock_guard lock(mutex_);
      for (auto& [id, entry] : entries_) {
        if (!std::exchange(entry.seen, true)) continue;  // From the next round on.
        entry.polled = true;
        fds.push_back({entry.fd, entry.events, 0});
        ids.push_back(id);
      }
      if (!entries_.empty()) since_busy = Stopwatch();
      if (entries_.empty() && since_busy.Elapsed() > 1s) {
        // Set under the lock that Watch takes, so a new request is either seen above or finds this
        // flag and wakes the poll.
        sleeping_ = true;
        timeout_ms = -1;
      }
    }
    // Kept last, so that fds[i] and ids[i] stay paired.
    fds.push_back({wake_.read_fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno != EINTR) (void)ctx.Sleep(10ms);
      continue;
    }
    if (fds.back().revents != 0) wake_.Drain();

    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const auto found = entries_.find(ids[i]);
      // Unwatched during the poll; its request must not be touched.
      if (found == entries_.end()) continue;
      Entry& entry = found->second;
      if ((revents & (kPeerDone | POLLHUP | POLLERR)) != 0) {
        entry.request->Cancel();
        entries_.erase(found);
        continue;
      }
      char byte = 0;
      // Peeking leaves the byte for the request's own reader; zero means the end.
      const ssize_t n = ::recv(entry.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n > 0) {
        entry.events = kPeerDone;  // What it sent stays unread; only its end matters now.
        continue;
      }
      entry.request->Cancel();
      entries_.erase(found);
    }
  }
}

}  // namespace ostrel::gateway
