/*
 * Serves HTTP/1.1 on a loopback socket, where a caller's function decides each answer. Start binds
 * and listens first, so the port is known and clients can queue before the constructor spawns
 * Accept in `group_`. Accept spawns one Serve task per connection, which goes from ReadRequest to
 * the handler to Send until the client leaves, a request cannot be parsed, a reply ends the
 * connection or the group stops. Every wait for input goes through WaitReadable, so a stop is
 * noticed even when no data arrives.
 */
#include "testing/support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace ostrel::test {
namespace {

// How often the loops look at their context.
constexpr int kPollMillis = 20;

// Polls in short slices, so the end of `ctx` is noticed within about 20 ms. A hang-up or socket
// error also makes poll return more than 0; the recv or accept that follows then reports it. An
// interrupted poll just goes round again.
bool WaitReadable(const Context& ctx, int fd) {
  while (!ctx.Done()) {
    pollfd entry{.fd = fd, .events = POLLIN};
    if (::poll(&entry, 1, kPollMillis) > 0) return true;
  }
  return false;
}

// Appends what arrives next; false at the end of the stream, on an error, or when `ctx` ends.
bool ReadMore(const Context& ctx, int fd, std::string& buffer) {
  if (!WaitReadable(ctx, fd)) return false;
  char piece[16 * 1024];
  const ssize_t size = ::recv(fd, piece, sizeof piece, 0);
  if (size <= 0) return false;
  buffer.append(piece, size);
  return true;
}

// Takes `size` bytes from the front of `buffer`, reading more as needed.
bool Take(const Context& ctx, int fd, std::string& buffer, std::size_t size, std::string& out) {
  while (buffer.size() < size) {
    if (!ReadMore(ctx, fd, buffer)) return false;
  }
  out.append(buffer, 0, size);
  buffer.erase(0, size);
  return true;
}

// Bytes behind the line stay in `buffer`, since one recv may bring the head, the body and part of
// the next request. From "GET / HTTP/1.1\r\nHost", `line` gets the first 14 characters, 16 are
// erased and "Host" remains.
bool TakeLine(const Context& ctx, int fd, std::string& buffer, std::string& line) {
  std::size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    if (!ReadMore(ctx, fd, buffer)) return false;
  }
  line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return true;
}

// False means that the connection is finished, be it closed, malformed or stopped by the server;
// Serve then closes it without a reply.
bool ReadRequest(const Context& ctx, int fd, std::string& buffer, HttpRequestSeen& request) {
  std::string line;
  if (!TakeLine(ctx, fd, buffer, line)) return false;
  const std::vector<std::string_view> words = Split(line, ' ');
  if (words.size() != 3) return false;
  request.method = words[0];
  request.target = words[1];
  while (true) {
    if (!TakeLine(ctx, fd, buffer, line)) return false;
    if (line.empty()) break;
    const auto parts = Cut(line, ":");
    if (!parts) return false;
    request.headers.push_back({std::string(parts->first), std::string(Trim(parts->second))});
  }
  if (const std::string* encoding = request.Header("transfer-encoding");
      encoding != nullptr && EqualsIgnoringCase(*encoding, "chunked")) {
    while (true) {
      if (!TakeLine(ctx, fd, buffer, line)) return false;
      // Drops a chunk extension; without a ';', find gives npos and substr keeps the whole line.
      // The size is hexadecimal, so "1a;x" stands for 26 bytes.
      const auto size = ParseInt<std::size_t>(Trim(line.substr(0, line.find(';'))), 16);
      if (!size) return false;
      if (*size == 0) return TakeLine(ctx, fd, buffer, line);  // no trailers from our client
      std::string crlf;
      // The CRLF behind the chunk's data must be taken as well, or the next TakeLine would return
      // it as an empty size line.
      if (!Take(ctx, fd, buffer, *size, request.body) || !Take(ctx, fd, buffer, 2, crlf)) {
        return false;
      }
    }
  }
  const std::string* length = request.Header("content-length");
  // Without Content-Length the body is empty; a length that does not parse leaves `size` unset and
  // fails the request.
  const auto size = length != nullptr ? ParseInt<std::size_t>(*length) : std::size_t{0};
  return size && Take(ctx, fd, buffer, *size, request.body);
}

#if defined(__APPLE__)
constexpr int kNoSignal = 0;  // the socket is set SO_NOSIGPIPE instead
#else
// A client that has gone then shows as a failed send instead of a SIGPIPE, which would by default
// end the whole test program.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// The system may accept only part of `data`, so the part sent is dropped from the front and the
// rest is tried again.
bool Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), kNoSignal);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(sent);
  }
  return true;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

Result<std::unique_ptr<HttpTestServer>> HttpTestServer::Start(Handler handler, std::uint16_t port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (!listener) return Fail(Error::FromErrno("socket", errno));
  ::fcntl(listener.get(), F_SETFD, FD_CLOEXEC);
  // Lets a fixed port be bound again while connections of an earlier server linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(fmt::format("bind 127.0.0.1:{}", port), errno));
  }
  if (::listen(listener.get(), 128) != 0) return Fail(Error::FromErrno("listen", errno));
  // For port 0 the system chose a number during bind; getsockname puts it into `address`, from
  // which the object learns its real port.
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  // Plain `new`, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<HttpTestServer>(
      new HttpTestServer(std::move(handler), std::move(listener), ntohs(address.sin_port)));
}

HttpTestServer::HttpTestServer(Handler handler, UniqueFd listener, std::uint16_t port)
    : handler_(std::move(handler)), listener_(std::move(listener)), port_(port) {
  group_.Spawn("http test server", [this](const Context& ctx) { Accept(ctx); });
}

HttpTestServer::~HttpTestServer() { group_.Stop(); }

std::string HttpTestServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HttpTestServer::Accept(const Context& ctx) {
  while (WaitReadable(ctx, listener_.get())) {
    UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
    // A client may give up between poll and accept; that costs one round of the loop, not the
    // server.
    if (!connection) continue;
    ::fcntl(connection.get(), F_SETFD, FD_CLOEXEC);
#if defined(__APPLE__)
    const int on = 1;
    ::setsockopt(connection.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    ++connections_;
    // The shared_ptr lets the callable be copied although it owns a descriptor. Serve takes the
    // descriptor out, so the connection closes when Serve returns and not when the last copy of
    // the callable goes.
    group_.Spawn("http test connection",
                 [this, fd = std::make_shared<UniqueFd>(std::move(connection))](
                     const Context& ctx) { Serve(ctx, std::move(*fd)); });
  }
}

void HttpTestServer::Serve(const Context& ctx, UniqueFd connection) {
  std::string buffer;
  while (true) {
    HttpRequestSeen request;
    if (!ReadRequest(ctx, connection.get(), buffer, request)) return;
    const HttpReply reply = handler_(request);
    if (reply.never_answer) {
      (void)ctx.Sleep(Duration::max());
      return;
    }
    std::string answer =
        fmt::format("HTTP/1.1 {} {}\r\n", reply.status, ReasonPhrase(reply.status));
    for (const http::Header& header : reply.headers) {
      answer += fmt::format("{}: {}\r\n", header.name, header.value);
    }
    // By the protocol these answers carry no body; the client would take one for the start of the
    // next answer on the same connection.
    const bool has_body = reply.status != 204 && reply.status != 304 && request.method != "HEAD";
    if (has_body) answer += fmt::format("Content-Length: {}\r\n", reply.body.size());
    answer += "\r\n";
    // The length announced above is the full one: a cut body of 9 bytes announces 9 and sends 4,
    // and the return below closes the connection on a client that still expects 5.
    if (has_body)
      answer += reply.cut_short ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    if (!Send(connection.get(), answer) || reply.cut_short) return;
  }
}

}  // namespace ostrel::test
