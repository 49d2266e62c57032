/*
 * Accepts connections on a loopback port that the kernel picks and pairs each with a new
 * connection to the target port. One task accepts, and each pair then gets a task of its own that
 * copies bytes both ways until either side ends. Cut, Silence, Restore and Delay steer these tasks
 * through fields guarded by mutex_, and Cut also shuts down the sockets of open links.
 */
#include "testing/support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>

namespace ostrel::test {
namespace {

// The longest an idle loop waits before it looks at its context and the relay's settings again.
constexpr int kPollMillis = 20;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `data`; false once the peer is gone.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; after a short
    // send the loop goes on with the rest.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(std::uint16_t target_port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener) return Fail(Error::FromErrno("socket", errno));
  ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in address = Loopback(0);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno("bind 127.0.0.1:0", errno));
  }
  if (::listen(listener.get(), 128) != 0) return Fail(Error::FromErrno("listen", errno));
  // Binding to port 0 let the kernel choose, so the real port is read back for port().
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return std::unique_ptr<TcpRelay>(
      new TcpRelay(std::move(listener), ntohs(address.sin_port), target_port));
}

TcpRelay::TcpRelay(UniqueFd listener, std::uint16_t port, std::uint16_t target_port)
    : listener_(std::move(listener)), port_(port), target_port_(target_port) {
  group_.Spawn("tcp relay", [this](const Context& ctx) { Accept(ctx); });
}

TcpRelay::~TcpRelay() {
  // Comes first to wake pumps blocked on a socket, such as in a send to a peer that does not read,
  // so that their tasks can end.
  Cut();
  group_.Stop();
}

void TcpRelay::Cut() {
  const std::lock_guard lock(mutex_);
  cut_ = true;
  // Shut down, not closed: the links own the descriptors until their pumps return, and the
  // shutdown makes a waiting poll, recv or send return.
  for (Link& link : links_) {
    ::shutdown(link.client.get(), SHUT_RDWR);
    ::shutdown(link.target.get(), SHUT_RDWR);
  }
}

void TcpRelay::Silence() {
  const std::lock_guard lock(mutex_);
  silent_ = true;
}

void TcpRelay::Restore() {
  const std::lock_guard lock(mutex_);
  cut_ = false;
  silent_ = false;
}

void TcpRelay::Delay(Duration delay) {
  const std::lock_guard lock(mutex_);
  delay_ = delay;
}

void TcpRelay::Accept(const Context& ctx) {
  while (!ctx.Done()) {
    pollfd entry{.fd = listener_.get(), .events = POLLIN};
    if (::poll(&entry, 1, kPollMillis) <= 0) continue;
    UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    if (!client) continue;
    ::fcntl(client.get(), F_SETFD, FD_CLOEXEC);
    UniqueFd target(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = Loopback(target_port_);
    if (!target ||
        ::connect(target.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      continue;  // Closing the client tells it the peer is not there.
    }
    ::fcntl(target.get(), F_SETFD, FD_CLOEXEC);
    std::list<Link>::iterator link;
    {
      const std::lock_guard lock(mutex_);
      // Checked under the same lock as the insert: a Cut during the connect is seen here, and a
      // later one finds the link in the list.
      if (cut_) continue;
      link = links_.insert(links_.end(), Link{std::move(client), std::move(target)});
    }
    // List iterators survive inserts and erasures of other links, so each pump can keep its own
    // until it erases it, under the lock because Cut walks the list.
    group_.Spawn("tcp relay link", [this, link](const Context& pumping) {
      Pump(pumping, *link);
      const std::lock_guard lock(mutex_);
      links_.erase(link);
    });
  }
}

// Carries bytes both ways until either side ends, then ends both.
void TcpRelay::Pump(const Context& ctx, Link& link) {
  using SteadyClock = std::chrono::steady_clock;
  std::array<pollfd, 2> fds{pollfd{.fd = link.client.get(), .events = POLLIN},
                            pollfd{.fd = link.target.get(), .events = POLLIN}};
  std::array<char, 64 * 1024> buffer{};
  // What each side sent and the other has not been given yet, each piece with the time it is due.
  std::array<std::deque<std::pair<SteadyClock::time_point, std::string>>, 2> held;
  bool open = true;
  while (open && !ctx.Done()) {
    bool silent = false;
    Duration delay{};
    {
      const std::lock_guard lock(mutex_);
      silent = silent_;
      delay = delay_;
    }
    // What is not read stays in the sockets' buffers until the relay speaks again.
    if (silent) {
      (void)ctx.Sleep(std::chrono::milliseconds(kPollMillis));
      continue;
    }
    int wait = kPollMillis;
    // Index 0 is the client and 1 the target, so what came from side `from` goes to side 1 - from.
    for (std::size_t from = 0; from < held.size() && open; ++from) {
      auto& pieces = held[from];
      while (open && !pieces.empty() && pieces.front().first <= SteadyClock::now()) {
        open =
            SendAll(fds[1 - from].fd, pieces.front().second.data(), pieces.front().second.size());
        pieces.pop_front();
      }
      if (pieces.empty()) continue;
      // Rounded up, so that a piece due in 0.3 ms waits 1 ms instead of spinning at 0; one due in
      // 7 ms shortens the wait from 20 to 7.
      const auto due =
          std::chrono::ceil<std::chrono::milliseconds>(pieces.front().first - SteadyClock::now());
      wait = std::min(wait, static_cast<int>(std::max<std::int64_t>(due.count(), 0)));
    }
    if (!open || ::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (std::size_t i = 0; i < fds.size() && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        open = false;
      } else if (delay > Duration::zero() || !held[i].empty()) {
        // Behind what waits already, so that the order holds when the delay changes.
        held[i].emplace_back(
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delay),
            std::string(buffer.data(), static_cast<std::size_t>(got)));
      } else {
        open = SendAll(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  ::shutdown(link.client.get(), SHUT_RDWR);
  ::shutdown(link.target.get(), SHUT_RDWR);
}

}  // namespace ostrel::test
