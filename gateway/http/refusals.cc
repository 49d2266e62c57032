#include "gateway/http/refusals.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/text.h"

namespace ostrel::gateway {

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on each socket instead.
#endif

void SendPlainAnswer(int fd, std::string_view status) {
  const std::string answer = fmt::format(
      "HTTP/1.1 {0}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {1}\r\n"
      "Connection: close\r\n\r\n{0}",
      status, status.size());
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | kNoSignal);
}

void Refusals::Refuse(UniqueFd client, std::string_view status) {
  SendPlainAnswer(client.get(), status);
  ::shutdown(client.get(), SHUT_WR);
  if (capacity_ == 0) return;
  if (kept_.size() >= capacity_) kept_.pop_front();
  kept_.push_back({std::move(client), Clock::now() + linger_});
}

void Refusals::AddTo(std::vector<pollfd>& fds) const {
  for (const Kept& each : kept_) fds.push_back({each.fd.get(), POLLIN, 0});
}

void Refusals::Handle(const pollfd* fds) {
  const Clock::time_point now = Clock::now();
  std::array<char, 4 << 10> sink{};
  std::deque<Kept> still;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (fds[i].revents != 0) {
      const ssize_t n = ::recv(kept_[i].fd.get(), sink.data(), sink.size(), MSG_DONTWAIT);
      const bool open =
          n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (!open) continue;  // The client has closed, or the connection is broken.
    }
    if (now < kept_[i].until) still.push_back(std::move(kept_[i]));
  }
  kept_ = std::move(still);
}

Refusals::Clock::time_point Refusals::next_deadline() const {
  return kept_.empty() ? Clock::time_point::max() : kept_.front().until;
}

}  // namespace ostrel::gateway
