/*
 * Serves HTTPS on loopback with blocking sockets and OpenSSL, using certificates made by the
 * openssl command. Start loads the certificate and key, binds a port and builds the host, whose
 * constructor spawns the accept loop. Each accepted connection becomes a task that does the
 * handshake, reads one request, calls the handler and writes its reply. The tasks share one group,
 * which the destructor stops before it releases the listener and the TLS context. The authority's
 * files are needed only until Start has read them.
 */
#include "testing/media_hosts/media_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"

namespace ostrel::test {
namespace {

constexpr int kPollMillis = 20;
// Bounds every blocking read and write, so that a stalled peer cannot hold a stop for long.
constexpr int kIoTimeoutSeconds = 5;

// Waits in short slices because poll knows nothing of the context. A timeout and a failed poll
// both go round again, so false means only that the context ended.
bool WaitReadable(const Context& ctx, int fd) {
  while (!ctx.Done()) {
    pollfd entry{.fd = fd, .events = POLLIN};
    if (::poll(&entry, 1, kPollMillis) > 0) return true;
  }
  return false;
}

// SSL_write takes an int length, so a piece is at most 1 MiB: 2.5 MiB goes out as 1, 1 and 0.5.
// Empty data succeeds without a call.
bool WriteAllTls(SSL* tls, std::string_view data) {
  while (!data.empty()) {
    const int written =
        SSL_write(tls, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads the request head and its Content-Length body; false when the peer goes away first.
bool ReadRequest(SSL* tls, MediaRequest& request) {
  std::string buffer;
  std::size_t head_end;
  char piece[16 * 1024];
  // Searches the whole buffer after each read, since the blank line may arrive split over two
  // reads.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int size = SSL_read(tls, piece, sizeof piece);
    if (size <= 0) return false;
    buffer.append(piece, static_cast<std::size_t>(size));
  }
  // Splits at "\n" alone and leaves the "\r" at each line's end to Trim.
  const std::vector<std::string_view> lines =
      Split(std::string_view(buffer).substr(0, head_end), '\n');
  const std::vector<std::string_view> words = Split(Trim(lines[0]), ' ');
  if (words.size() != 3) return false;
  request.method = words[0];
  request.target = words[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto parts = Cut(Trim(lines[i]), ":");
    if (!parts) return false;
    request.headers.push_back({std::string(Trim(parts->first)), std::string(Trim(parts->second))});
  }
  // The last read may have gone past the head. With the blank line found at 100, the body starts
  // at 104 with whatever has already arrived.
  request.body = buffer.substr(head_end + 4);
  const std::string* length = request.Header("Content-Length");
  // A missing or unreadable length counts as 0, so nothing more is read.
  const std::size_t size = length != nullptr ? ParseInt<std::size_t>(*length).value_or(0) : 0;
  while (request.body.size() < size) {
    const int read = SSL_read(tls, piece, sizeof piece);
    if (read <= 0) return false;
    request.body.append(piece, static_cast<std::size_t>(read));
  }
  return true;
}

void SendReply(SSL* tls, const MediaReply& reply) {
  std::uint64_t size = reply.body.size();
  UniqueFd file;
  if (!reply.body_file.empty()) {
    file = UniqueFd(::open(reply.body_file.c_str(), O_RDONLY | O_CLOEXEC));
    size = std::filesystem::file_size(reply.body_file);
  }
  // With a body of 100 bytes and `cut_short_by` 10, the head announces 110 and the connection ends
  // after 100.
  std::string head =
      fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n", reply.status,
                  size + reply.cut_short_by);
  for (const http::Header& header : reply.headers) {
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  head += "\r\n";
  if (!WriteAllTls(tls, head)) return;
  if (!file) {
    (void)WriteAllTls(tls, reply.body);
    return;
  }
  // One reused buffer keeps memory use the same however large the file is.
  std::string piece(256 * 1024, '\0');
  while (true) {
    const ssize_t read = ::read(file.get(), piece.data(), piece.size());
    if (read <= 0 ||
        !WriteAllTls(tls, std::string_view(piece).substr(0, static_cast<std::size_t>(read)))) {
      return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<TestAuthority>> TestAuthority::New() {
  // mkdtemp overwrites the X's in place, so `folder` then holds the real path.
  std::string folder = (std::filesystem::temp_directory_path() / "media-ca-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
  // Owns the folder before openssl runs, so a failure below removes it again.
  auto authority = std::unique_ptr<TestAuthority>(new TestAuthority(folder));
  // Makes the authority, then the host's key and request, then signs that request. The address is
  // in subjectAltName because clients match an IP address there. The "&&" chain lets any failed
  // step show in the exit status.
  const std::string commands = fmt::format(
      "cd {0} && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=media-test-ca -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=127.0.0.1 -keyout host.key -out host.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > host.ext && "
      "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile host.ext -out host.pem",
      folder);
  // The parentheses make the redirection cover every command, not just the last.
  const std::string quiet = "(" + commands + ") >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0)
    return Fail("the openssl command could not make certificates");
  return authority;
}

TestAuthority::~TestAuthority() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

Result<std::unique_ptr<MediaHost>> MediaHost::Start(const TestAuthority& authority,
                                                    Handler handler) {
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr ||
      SSL_CTX_use_certificate_chain_file(tls, authority.certificate_file().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, authority.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(tls);
    return Fail("cannot load the host's certificate");
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Kept before the cleanup calls, which may change errno.
    const int failure = errno;
    if (listener >= 0) ::close(listener);
    SSL_CTX_free(tls);
    return Fail(Error::FromErrno("listen on 127.0.0.1", failure));
  }
  return std::unique_ptr<MediaHost>(
      new MediaHost(std::move(handler), tls, listener, ntohs(address.sin_port)));
}

MediaHost::MediaHost(Handler handler, ssl_ctx_st* tls, int listener, std::uint16_t port)
    : handler_(std::move(handler)), tls_(tls), listener_(listener), port_(port) {
  // Spawned in the body, once every member is initialised, because Accept uses them from another
  // thread.
  group_.Spawn("media host", [this](const Context& ctx) { Accept(ctx); });
}

MediaHost::~MediaHost() {
  // Comes first because Accept polls `listener_` and Serve creates sessions from `tls_`, both
  // released next.
  group_.Stop();
  ::close(listener_);
  SSL_CTX_free(tls_);
}

std::string MediaHost::host() const { return fmt::format("127.0.0.1:{}", port_); }

void MediaHost::Accept(const Context& ctx) {
  while (WaitReadable(ctx, listener_)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Serve ignores its context, so these socket limits are what end a read or write on a silent
    // peer.
    const timeval timeout{.tv_sec = kIoTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // The task owns `fd` only if it was spawned; when the group refuses it, the socket is closed
    // here.
    if (!group_.Spawn("media host connection",
                      [this, fd](const Context& ctx) { Serve(ctx, fd); })) {
      ::close(fd);
    }
  }
}

void MediaHost::Serve(const Context&, int fd) {
  // Declared before the session, so the session is freed first and the socket closed after it.
  // SSL_set_fd does not hand over the descriptor.
  const UniqueFd connection(fd);
  const std::unique_ptr<SSL, void (*)(SSL*)> tls(SSL_new(tls_), SSL_free);
  if (!tls || SSL_set_fd(tls.get(), fd) != 1 || SSL_accept(tls.get()) != 1) {
    ERR_clear_error();
    return;
  }
  MediaRequest request;
  if (ReadRequest(tls.get(), request)) {
    // Counted before the handler runs, so the handler already sees its own request in the count.
    // Failed handshakes and incomplete requests are not counted.
    ++requests_;
    SendReply(tls.get(), handler_(request));
    SSL_shutdown(tls.get());
  }
  // OpenSSL's error queue belongs to the thread, and a leftover entry could be mistaken for an
  // error of later work there.
  ERR_clear_error();
}

}  // namespace ostrel::test
