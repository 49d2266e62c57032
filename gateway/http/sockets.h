#pragma once

// The plumbing of the HTTP server that knows nothing of HTTP: listening sockets, a pipe that
// wakes a poll, and the few descriptor and address helpers around them.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace ostrel::gateway {

using SteadyTime = std::chrono::steady_clock::time_point;

void SetCloseOnExec(int fd);
void SetNonBlocking(int fd);

// How many milliseconds of poll() it takes to reach `until`, rounded up; -1 for never.
int PollMillis(SteadyTime until);

// A pipe that ends another thread's poll.
class WakePipe {
 public:
  WakePipe();

  int read_fd() const { return read_.get(); }
  void Notify() const;
  void Drain() const;

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// "127.0.0.1:3032", "[::1]:3032".
std::string FormatAddress(const sockaddr_storage& address);
// The address of the peer of a connected socket; empty when it has none.
std::string PeerAddress(int fd);

struct Bound {
  UniqueFd fd;
  std::string address;
  std::uint16_t port;
};

// A non-blocking, close-on-exec socket listening on `host` and `port` (0 for any free one).
Result<Bound> BindAndListen(int family, std::string_view host, std::uint16_t port);

// How many connections the process's descriptors allow, keeping some for the rest of it (the
// database, the client's own connections, media fetches), so that idle connections can never
// take the descriptors that those need, nor leave accept() failing where room could be made.
std::size_t ConnectionsTheLimitAllows(std::size_t wanted);

// Whether binding failed because the system lacks the address family.
bool IsMissingFamily(const Error& error);

}  // namespace ostrel::gateway
