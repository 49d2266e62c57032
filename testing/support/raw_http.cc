/*
 * Speaks HTTP over a plain loopback socket, so that a test decides the bytes sent and can look at
 * the answer piece by piece. Fill is the one place that receives: it appends to `pending_`, and
 * the reading methods take from its front, so bytes behind one answer are kept for the next read.
 * Once the peer closes or recv fails, `ended_` stays set. Patience applies to each Fill, not to a
 * whole call, so an answer that trickles in may take longer in total.
 */
#include "testing/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/text.h"

namespace ostrel::test {

// The first of several equal names wins. A missing header and an empty one look the same here;
// HasHeader tells them apart.
std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return true;
  }
  return false;
}

Result<RawConnection> RawConnection::Open(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return Fail(Error::FromErrno("socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno("connect", errno));
  }
  return RawConnection(std::move(fd));
}

Result<void> RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), 0);
    if (n < 0) return Fail(Error::FromErrno("send", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> RawConnection::Fill(Duration patience) {
  if (ended_) return Fail("connection ended");
  pollfd readable{fd_.get(), POLLIN, 0};
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
  // A timeout leaves `ended_` false, which is how Closed tells a silent connection from a closed
  // one.
  if (::poll(&readable, 1, static_cast<int>(millis)) <= 0) return Fail("nothing arrived in time");
  std::array<char, 16384> chunk{};
  const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
  if (n <= 0) {
    ended_ = true;
    return Fail("connection ended");
  }
  pending_.append(chunk.data(), static_cast<std::size_t>(n));
  return {};
}

Result<std::string> RawConnection::ReadUntil(std::string_view piece, Duration patience) {
  while (!pending_.contains(piece)) TRY(Fill(patience));
  // The piece itself is returned too: with "ab\r\ncd" pending and "\r\n" sought, the caller gets
  // "ab\r\n" and "cd" stays.
  const std::size_t end = pending_.find(piece) + piece.size();
  std::string read = pending_.substr(0, end);
  pending_.erase(0, end);
  return read;
}

bool RawConnection::Closed(Duration patience) {
  while (!ended_) {
    // Data that still arrives is kept in `pending_` and starts the wait anew; only a Fill that
    // times out gives false.
    if (!Fill(patience) && !ended_) return false;
  }
  return true;
}

Result<RawResponse> RawConnection::ReadHead(Duration patience) {
  TRY_ASSIGN(const std::string head, ReadUntil("\r\n\r\n", patience));
  RawResponse response;
  // Without the 4 bytes of the closing blank line, the split yields no empty lines at the end.
  // Splitting at '\n' leaves a '\r' on the inner lines, which is left to Trim.
  const std::string_view text = std::string_view(head).substr(0, head.size() - 4);
  const std::vector<std::string_view> lines = Split(text, '\n');
  const std::vector<std::string_view> status_line = Split(Trim(lines.front()), ' ');
  if (status_line.size() < 2) return Fail("bad status line: {}", lines.front());
  response.status = ParseInt<int>(status_line[1]).value_or(0);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (const auto halves = Cut(Trim(lines[i]), ":")) {
      response.headers.emplace_back(std::string(halves->first), std::string(Trim(halves->second)));
    }
  }
  return response;
}

Result<RawResponse> RawConnection::ReadResponse(Duration patience) {
  TRY_ASSIGN(RawResponse response, ReadHead(patience));
  // These never have a body. Going on would end in the loop that reads until the close, which on a
  // kept-alive connection waits out the patience. After a 1xx the final answer is still to come,
  // for another call.
  if (response.status == 204 || response.status == 304 || response.status / 100 == 1) {
    return response;
  }
  if (EqualsIgnoringCase(response.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      TRY_ASSIGN(const std::string size_line, ReadUntil("\r\n", patience));
      const auto size = ParseInt<std::size_t>(Trim(size_line), 16);
      if (!size) return Fail("bad chunk size: {}", size_line);
      while (pending_.size() < *size + 2) TRY(Fill(patience));
      // The 2 extra bytes are the CRLF behind the data: a chunk of 5 waits for 7 bytes, keeps 5
      // and erases 7. For the last chunk, of size 0, they are the blank line that ends the body.
      response.body += pending_.substr(0, *size);
      pending_.erase(0, *size + 2);
      if (*size == 0) return response;
    }
  }
  if (response.HasHeader("Content-Length")) {
    const std::size_t length = ParseInt<std::size_t>(response.Header("Content-Length")).value_or(0);
    while (pending_.size() < length) TRY(Fill(patience));
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return response;
  }
  // With neither kind of framing, the body is all that comes until the connection ends or stays
  // silent for `patience`.
  while (Fill(patience)) {
  }
  response.body = std::exchange(pending_, {});
  return response;
}

Result<RawResponse> Exchange(std::uint16_t port, std::string_view request) {
  TRY_ASSIGN(RawConnection connection, RawConnection::Open(port));
  TRY(connection.Send(request));
  return connection.ReadResponse();
}

}  // namespace ostrel::test
