#pragma once

// Connections that the server refuses as they arrive, with a short answer of its own. Closing a
// socket whose client's request is still unread resets the connection, and the client may then
// lose the answer, so each refused connection is kept a moment: its sending side is ended, and
// what its client still sends is read and dropped, until the client closes or its time is up.
// Owned and driven by one thread, the one that polls for new connections.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/time.h"

namespace ostrel::gateway {

// Sends a whole plain-text answer with the status line `status` ("503 Service Unavailable") and
// "Connection: close", as far as the socket takes it without waiting.
void SendPlainAnswer(int fd, std::string_view status);

class Refusals {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `capacity` are kept at once, each for `linger` at most; beyond, the oldest is closed.
  Refusals(std::size_t capacity, Duration linger) : capacity_(capacity), linger_(linger) {}

  // Answers `client` with `status` and keeps it.
  void Refuse(UniqueFd client, std::string_view status);

  // Appends one entry per kept connection to `fds`, to be polled with the rest.
  void AddTo(std::vector<pollfd>& fds) const;
  // Reads what the poll found, from `fds` as AddTo left them, and lets go of those that are done
  // or whose time is up.
  void Handle(const pollfd* fds);
  // When the first kept one's time runs out; Clock::time_point::max() with none.
  Clock::time_point next_deadline() const;

 private:
  struct Kept {
    UniqueFd fd;
    Clock::time_point until;
  };

  const std::size_t capacity_;
  const Duration linger_;
  std::deque<Kept> kept_;  // oldest first
};

}  // namespace ostrel::gateway
