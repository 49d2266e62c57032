/*
 * Opens listening sockets, wakes a blocked poll through a pipe, and works out addresses, poll
 * timeouts and connection limits. BindAndListen returns the first failing step as an error, which
 * IsMissingFamily can then classify. Notify leaves a byte that keeps the pipe's read end readable,
 * so the polling thread has to call Drain after a wake, or its next poll returns at once.
 */
#include "gateway/http/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace ostrel::gateway {

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
// The flags are read first because F_SETFL replaces the whole set.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

WakePipe::WakePipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe(fds.data()) != 0) {
    Log().Error("http server: cannot make a pipe", {{"error", std::strerror(errno)}});
    return;
  }
  read_ = UniqueFd(fds[0]);
  write_ = UniqueFd(fds[1]);
  // Both ends must be non-blocking: the read end so that Drain stops at an empty pipe, the write
  // end so that Notify does not wait on a full one.
  for (const int fd : fds) {
    SetCloseOnExec(fd);
    SetNonBlocking(fd);
  }
}

// A write that fails on a full pipe loses nothing, since the bytes already there wake the reader.
void WakePipe::Notify() const { (void)!::write(write_.get(), "x", 1); }

void WakePipe::Drain() const {
  std::array<char, 64> sink{};
  while (::read(read_.get(), sink.data(), sink.size()) > 0) {
  }
}

int PollMillis(SteadyTime until) {
  if (until == SteadyTime::max()) return -1;
  // Rounded down, 0.4 ms would become 0 and the caller would spin until the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // A past deadline gives 0. The cap, about 12 days, fits an int; a farther deadline ends the poll
  // early.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

std::string FormatAddress(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
  return fmt::format("{}:{}", text.data(), ntohs(v4.sin_port));
}

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  return FormatAddress(address);
}

Result<Bound> BindAndListen(int family, std::string_view host, std::uint16_t port) {
  const std::string where =
      family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd) return Fail(Error::FromErrno(fmt::format("listen tcp {}: socket", where), errno));
  SetCloseOnExec(fd.get());
  SetNonBlocking(fd.get());
  const int yes = 1;
  // "::" turns IPV6_V6ONLY off, so that one socket can take IPv4 clients too; any other IPv6 host
  // keeps it on. It has to be set before bind().
  const int no = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);

  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, host == "::" ? &no : &yes, sizeof yes);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, std::string(host).c_str(), &v6.sin6_addr);
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(host).c_str(), &v4.sin_addr);
    size = sizeof v4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return Fail(Error::FromErrno(fmt::format("listen tcp {}: bind", where), errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Error::FromErrno(fmt::format("listen tcp {}: listen", where), errno));
  }
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const std::uint16_t bound_port = bound.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return Bound{std::move(fd), FormatAddress(bound), bound_port};
}

std::size_t ConnectionsTheLimitAllows(std::size_t wanted) {
  constexpr rlim_t kForTheRest = 128;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  // A soft limit of 1024 keeps 128 back and allows 896; a limit of 100 keeps back only half and
  // allows 50.
  const rlim_t allowed = limit.rlim_cur - std::min(kForTheRest, limit.rlim_cur / 2);
  return std::min<std::size_t>(wanted, allowed);
}

bool IsMissingFamily(const Error& error) {
  const auto* code = error.As<std::error_code>();
  // A missing family can show at socket() as the first code or at bind() as the second, for
  // instance for "::1" where IPv6 is disabled.
  return code != nullptr && (*code == std::errc::address_family_not_supported ||
                             *code == std::errc::address_not_available);
}

}  // namespace ostrel::gateway
