#include "gateway/http/server_state.h"

// One connection's life: its heads, bodies, answers and linger. The only file that knows Beast.
// Connections are plain blocking sockets wrapped in a small stream of our own, so that a write can
// give up on a stalled client and shutdown can cut any socket; Beast parses requests and serialises
// answers over it.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/http/body_budget.h"
#include "gateway/http/disconnect_watcher.h"
#include "gateway/http/refusals.h"
#include "gateway/http/sockets.h"

namespace ostrel::gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on each socket instead.
#endif

// When the bytes that a read waits for must have come: by `at`, which each byte that arrives
// pushes on by `per_byte`, so that a sender that keeps to the rate of one byte per `per_byte`
// never runs out of time.
struct ReadDeadline {
  SteadyTime at = SteadyTime::max();
  Duration per_byte{};
};

// A connected socket as Beast's synchronous stream. Reads wait for data, the peer's end or a
// shutdown of the socket until the deadline set by ReadBy, and then fail as timed out; writes
// give up when the client takes nothing for `stall_limit`, or at once when `cut` is set.
class SocketStream {
 public:
  SocketStream(int fd, const std::atomic<bool>& cut, Duration stall_limit)
      : fd_(fd), cut_(cut), stall_limit_(stall_limit) {}

  int fd() const { return fd_; }
  void ReadBy(ReadDeadline deadline) { read_by_ = deadline; }
  // Moves the deadline on by `time` that was not the client's to use.
  void Postpone(Duration time) {
    if (read_by_.at != SteadyTime::max()) read_by_.at += time;
  }
  // How many bytes have arrived on the connection so far.
  std::uint64_t received() const { return received_; }

  // Whether there is something to read (data, the peer's end, a shutdown) before `until`.
  bool WaitForData(SteadyTime until) const {
    pollfd readable{fd_, POLLIN, 0};
    while (true) {
      const int ready = ::poll(&readable, 1, PollMillis(until));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return true;  // Let the read say what is wrong.
    }
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer buffer = *it;
      if (buffer.size() > 0) return Receive(buffer.data(), buffer.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    std::array<iovec, 16> pieces{};
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const net::const_buffer buffer = *it;
      if (buffer.size() > 0) pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    return Send(pieces.data(), count, ec);
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  // The throwing form of an operation that reports its failure in an error code, as Beast's
  // stream concepts require both.
  template <typename Operation>
  static std::size_t OrThrow(Operation operation) {
    error_code ec;
    const std::size_t n = operation(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::size_t Receive(void* data, std::size_t size, error_code& ec) {
    while (true) {
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) {
        received_ += static_cast<std::uint64_t>(n);
        if (read_by_.at != SteadyTime::max()) read_by_.at += n * read_by_.per_byte;
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitForData(read_by_.at)) {
        ec = net::error::timed_out;
        return 0;
      }
    }
  }

  std::size_t Send(iovec* pieces, std::size_t count, error_code& ec) {
    const Stopwatch stalled;
    while (true) {
      if (cut_.load()) {
        ec = net::error::connection_aborted;
        return 0;
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | kNoSignal);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (stalled.Elapsed() >= stall_limit_) {
        ec = net::error::timed_out;
        return 0;
      }
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, 100);  // Short, so that a cut is noticed soon.
    }
  }

  const int fd_;
  const std::atomic<bool>& cut_;
  const Duration stall_limit_;
  ReadDeadline read_by_;
  std::uint64_t received_ = 0;
};

// A request that the client sent wrongly, as opposed to one cut short by its going away.
bool IsSyntaxError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool IsBodilessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Fields that the server computes itself.
bool IsFramingField(std::string_view name) {
  return EqualsIgnoringCase(name, "Content-Length") ||
         EqualsIgnoringCase(name, "Transfer-Encoding");
}

// Buffers the answer, then sends it whole with a length, or, once flushed, in chunks.
class ConnectionWriter final : public ResponseWriter {
 public:
  // Once `stopping` is requested, an answer sent closes its connection, and an answer that has
  // become a stream ends its request.
  ConnectionWriter(SocketStream& stream, CancelScope& request, std::stop_token stopping,
                   std::atomic<bool>& streaming, unsigned version, bool head, bool keep_alive)
      : stream_(stream),
        request_(request),
        stopping_(std::move(stopping)),
        streaming_(streaming),
        version_(version),
        head_(head),
        keep_alive_(keep_alive) {}

  Headers& headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Result<void> Write(std::string_view data) override {
    if (broken_) return Fail("client went away");
    if (superseded_) return Fail("the request was answered by the server");
    WriteHeader(200);
    if (bodiless_ || head_) return {};
    buffer_.append(data);
    if (committed_ && buffer_.size() >= kChunkThreshold) return SendChunk();
    return {};
  }

  Result<void> Flush() override {
    if (broken_) return Fail("client went away");
    if (superseded_) return Fail("the request was answered by the server");
    WriteHeader(200);
    // A stream lasts as long as its client wants it, so a stop does not wait for it.
    if (!end_stream_at_stop_) {
      streaming_ = true;
      end_stream_at_stop_.emplace(stopping_, EndRequest{&request_});
    }
    if (!committed_) {
      TRY(SendHead());
      if (finished_) return {};
    }
    return SendChunk();
  }

  int status() const override { return status_; }
  bool committed() const override { return committed_; }

  bool Reset() override {
    if (committed_) return false;
    status_ = 0;
    buffer_.clear();
    return true;
  }

  void Abort() override { aborted_ = true; }

  // The connection closes after this answer, and says so while it can.
  void CloseAfter() {
    closing_ = true;
    if (!committed_) keep_alive_ = false;
  }

  // Puts the server's own answer in place of the handler's, which is not sent: the status line
  // `status` ("503 Service Unavailable") with a plain body, or, when empty, nothing at all. Only
  // before anything has been sent; the connection closes after it.
  void Supersede(std::string_view status) {
    if (committed_) {
      aborted_ = true;
      return;
    }
    superseded_ = std::string(status);
    if (!status.empty()) status_ = ParseInt<int>(status.substr(0, 3)).value_or(0);
  }

  // Completes the answer after the handler. False when the connection cannot carry another one.
  bool Finish() {
    if (aborted_ || broken_) return false;
    if (superseded_) {
      if (!superseded_->empty()) SendPlainAnswer(stream_.fd(), *superseded_);
      return false;
    }
    WriteHeader(200);
    if (!committed_) {
      if (!SendWhole()) return false;
    } else if (!finished_) {
      if (!SendChunk()) return false;
      if (chunked_ && !Check(net::write(stream_, http::make_chunk_last(), ec_))) return false;
    }
    return keep_alive_ && !closing_;
  }

 private:
  static constexpr std::size_t kChunkThreshold = 32 << 10;

  template <typename Body>
  void CopyHeader(http::response<Body>& response) const {
    for (const Headers::Field& field : headers_.fields()) {
      if (!IsFramingField(field.name)) response.insert(field.name, field.value);
    }
  }

  bool SendWhole() {
    committed_ = true;
    finished_ = true;
    if (stopping_.stop_requested()) keep_alive_ = false;
    http::response<http::string_body> response{static_cast<http::status>(status_), version_};
    CopyHeader(response);
    response.keep_alive(keep_alive_);
    if (IsBodilessStatus(status_)) {
      buffer_.clear();
      return Check(http::write(stream_, response, ec_));
    }
    if (head_) {
      response.content_length(buffer_.size());
      http::response_serializer<http::string_body> serializer{response};
      return Check(http::write_header(stream_, serializer, ec_));
    }
    response.body() = std::move(buffer_);
    response.prepare_payload();
    return Check(http::write(stream_, response, ec_));
  }

  Result<void> SendHead() {
    if (IsBodilessStatus(status_) || head_) {
      bodiless_ = IsBodilessStatus(status_);
      if (!SendWhole()) return Broken();
      return {};
    }
    committed_ = true;
    if (stopping_.stop_requested()) keep_alive_ = false;
    http::response<http::empty_body> response{static_cast<http::status>(status_), version_};
    CopyHeader(response);
    if (version_ >= 11) {
      chunked_ = true;
      response.chunked(true);
    } else {
      keep_alive_ = false;  // The end of the body is the end of the connection.
    }
    response.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> serializer{response};
    if (!Check(http::write_header(stream_, serializer, ec_))) return Broken();
    return {};
  }

  Result<void> SendChunk() {
    if (buffer_.empty()) return {};
    const std::string data = std::exchange(buffer_, {});
    const bool sent = chunked_
                          ? Check(net::write(stream_, http::make_chunk(net::buffer(data)), ec_))
                          : Check(net::write(stream_, net::buffer(data), ec_));
    if (!sent) return Broken();
    return {};
  }

  bool Check(std::size_t /*written*/) {
    if (!ec_) return true;
    broken_ = true;
    request_.Cancel();
    return false;
  }

  Result<void> Broken() const { return Fail("client went away: {}", ec_.message()); }

  struct EndRequest {
    CancelScope* request;
    void operator()() const { request->Cancel(); }
  };

  SocketStream& stream_;
  CancelScope& request_;
  const std::stop_token stopping_;
  std::atomic<bool>& streaming_;
  std::optional<std::stop_callback<EndRequest>> end_stream_at_stop_;
  const unsigned version_;
  const bool head_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 0;
  std::string buffer_;
  bool committed_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  bool bodiless_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool closing_ = false;
  std::optional<std::string> superseded_;
  error_code ec_;
};

void SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  if (const auto halves = Cut(target, "?")) {
    path = halves->first;
    raw_query = halves->second;
  } else {
    path = target;
  }
}

}  // namespace

// The requests of one connection, one after another, until it closes.
struct HttpServer::State::Life {
  // How a body's reading ended, for what follows the answer.
  enum class BodyEnd {
    kUnread,    // not asked for, or not read in time: the connection closes with a linger
    kRead,      // all of it
    kTooLarge,  // beyond max_body_bytes, refused unread: the answer is the handler's
    kRefused,   // the server answered for the handler, and the client may still be sending
    kDropped,   // the server dropped the request unanswered: the connection closes at once
  };

  void Serve(const Context& ctx);
  // Reads the body of the request whose head `parser` holds, taking room from `bodies` into
  // `room` as it goes. On failure, `writer` has been given the server's answer, if any.
  Result<std::string> ReadBody(SocketStream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser,
                               const Context& request_ctx, ConnectionWriter& writer,
                               BodyBudget::Hold& room, BodyEnd& end);
  // Holds room for `bytes` of body, waiting for it: while the connection waits it counts as
  // idle, and a newer one may take its place. On failure `writer` has the server's answer, and
  // `end` says what follows it.
  Result<void> RoomFor(const Context& request_ctx, ConnectionWriter& writer, BodyBudget::Hold& room,
                       std::size_t bytes, BodyEnd& end);
  // After an answer that closes the connection while its client may still be sending (a body left
  // unread, a refusal of its head or of its body): reads and drops what the client still sends,
  // for at most lingering_close and 2 s of silence, so that the answer reaches a client that sends
  // all before it reads. The connection is idle meanwhile, and may give its place.
  void Linger(int fd);

  State& server;
  Connection& connection;
  // The server's, under the names it has there.
  const HttpServerOptions& options = server.options;
  const Handler& handler = server.handler;
  DisconnectWatcher& watcher = server.watcher;
  BodyBudget& bodies = server.bodies;
  std::stop_source& stopping = server.stopping;
  std::mutex& mutex = server.mutex;
};

void HttpServer::State::Life::Serve(const Context& ctx) {
  const int fd = connection.fd.get();
  SocketStream stream(fd, connection.cut, options.write_stall_limit);
  const std::string remote = PeerAddress(fd);
  // What has come and is not yet parsed: a head, a chunk's size line, a trailer, the start of a
  // pipelined request. Body bytes leave it as they are parsed, so this bounds every line of the
  // framing; one that does not end within it is refused like a head that is too large.
  beast::flat_buffer buffer(options.max_header_bytes);
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // The first head must be whole by then; a later request must begin by then, and its head be
  // whole within header_timeout of that.
  SteadyTime next_request_by = now() + options.header_timeout;
  bool first = true;
  bool linger = false;

  while (!ctx.Done() && !stopping.stop_requested()) {
    // Silent for too long: closed without a word, as the client may have meant to leave it.
    if (buffer.size() == 0 && !stream.WaitForData(next_request_by)) return;
    stream.ReadBy({.at = first ? next_request_by : now() + options.header_timeout});
    first = false;
    const std::uint64_t received_before = stream.received();
    const bool begun = buffer.size() > 0;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(boost::none);  // Checked when the body is read, once the head is whole.
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      std::string_view refusal;
      if (ec == http::error::header_limit) {
        refusal = "431 Request Header Fields Too Large";
      } else if (IsSyntaxError(ec)) {
        refusal = "400 Bad Request";
      } else if (ec == net::error::timed_out && (begun || stream.received() > received_before)) {
        refusal = "408 Request Timeout";
      }
      if (refusal.empty()) return;  // The client went away, or never began.
      SendPlainAnswer(fd, refusal);
      linger = true;
      break;
    }
    // A request that arrives once the server is stopping is not begun; its client may send it
    // again elsewhere, since nothing of it ran.
    if (!server.SetBusy(connection, true) || ctx.Done()) return;

    const auto& header = parser.get();
    CancelScope scope(ctx);
    Request request;
    request.method = std::string(header.method_string());
    SplitTarget(header.target(), request.path, request.raw_query);
    for (const auto& field : header) request.headers.Add(field.name_string(), field.value());
    request.remote_address = remote;
    request.context = scope.context();

    connection.streaming = false;  // an earlier answer on the connection may have been a stream
    ConnectionWriter writer(stream, scope, stopping.get_token(), connection.streaming,
                            header.version(), request.method == "HEAD", header.keep_alive());
    // Held until the answer is out, as the body is.
    BodyBudget::Hold room(bodies);
    BodyEnd body_end = parser.is_done() ? BodyEnd::kRead : BodyEnd::kUnread;
    // With bytes of a further request already read, the client is plainly still there.
    const std::optional<std::uint64_t> watch = buffer.size() == 0 || body_end == BodyEnd::kUnread
                                                   ? std::optional(watcher.Watch(fd, scope))
                                                   : std::nullopt;
    if (body_end == BodyEnd::kUnread) {
      request.body_reader = [&]() -> Result<std::string> {
        Result<std::string> body =
            ReadBody(stream, buffer, parser, scope.context(), writer, room, body_end);
        if (body && watch && buffer.size() == 0) watcher.Rearm(*watch);
        return body;
      };
    }
    if (auto ran = CatchExceptions([&] { handler(request, writer); }); !ran) {
      Log().Error("http server: handler failed", {{"path", request.path}, {"error", ran.error()}});
      writer.Abort();
    }
    if (watch) watcher.Unwatch(*watch);

    // A small body left unread is read and dropped after the answer, so that the connection can
    // carry the next request; any other closes the connection. So does one whose client waits
    // for leave to send it, and may or may not send it now.
    const bool small_body_left =
        body_end == BodyEnd::kUnread && parser.content_length() &&
        *parser.content_length() <= std::min(options.unheld_body_bytes, options.max_body_bytes) &&
        !EqualsIgnoringCase(header[http::field::expect], "100-continue");
    if (body_end != BodyEnd::kRead && !small_body_left) writer.CloseAfter();
    if (!writer.Finish()) {
      linger = body_end != BodyEnd::kRead && body_end != BodyEnd::kDropped;
      break;  // What the request held, its room and the part of its body read, goes first.
    }
    // Answered: a body still to come is not a request in progress, so the connection counts as
    // idle while it waits for it, and may give its place to a newer one.
    if (!server.SetBusy(connection, false)) return;
    if (small_body_left) {
      request.body_reader = nullptr;
      parser.body_limit(options.max_body_bytes);
      stream.ReadBy({.at = now() + options.header_timeout});
      http::read(stream, buffer, parser, ec);
      if (ec) return;
    }
    next_request_by = now() + options.keep_alive;
  }
  if (linger) Linger(fd);
}

Result<std::string> HttpServer::State::Life::ReadBody(
    SocketStream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser, const Context& request_ctx,
    ConnectionWriter& writer, BodyBudget::Hold& room, BodyEnd& end) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto& header = parser.get();
  const boost::optional<std::uint64_t> declared = parser.content_length();
  if (declared && *declared > options.max_body_bytes) {
    end = BodyEnd::kTooLarge;
    return Fail(kErrBodyTooLarge);
  }
  if (declared && *declared > options.unheld_body_bytes) {
    TRY(RoomFor(request_ctx, writer, room, *declared, end));
  }
  error_code ec;
  if (header.version() >= 11 && EqualsIgnoringCase(header[http::field::expect], "100-continue")) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) {
      end = BodyEnd::kDropped;
      writer.Supersede("");
      return Fail("client went away");
    }
  }

  const ReadDeadline by_rate{
      .at = now() + options.body_slack,
      .per_byte = Duration(1s) /
                  std::max<std::int64_t>(static_cast<std::int64_t>(options.min_body_rate), 1)};
  parser.body_limit(options.max_body_bytes);
  stream.ReadBy(by_rate);
  // A chunked body takes room as it grows, a step ahead of what has come.
  const std::size_t step = options.unheld_body_bytes;
  while (!parser.is_done()) {
    http::read_some(stream, buffer, parser, ec);
    if (ec) break;
    const std::size_t held = parser.get().body().size();
    if (held <= options.unheld_body_bytes || held <= room.bytes()) continue;
    const SteadyTime waiting_since = now();
    TRY(RoomFor(request_ctx, writer, room, std::min(held + step, options.max_body_bytes), end));
    // The time it waited was the server's, not the client's: the rate still counts from the
    // body's first byte, as it does for a body whose length is declared.
    stream.Postpone(now() - waiting_since);
  }
  if (ec == http::error::body_limit) {
    end = BodyEnd::kTooLarge;
    return Fail(kErrBodyTooLarge);
  }
  if (ec) {
    end = BodyEnd::kRefused;
    if (IsSyntaxError(ec)) {
      writer.Supersede("400 Bad Request");
    } else if (ec == net::error::timed_out) {
      writer.Supersede("408 Request Timeout");
    } else {
      end = BodyEnd::kDropped;
      writer.Supersede("");  // The client went away.
    }
    return Fail(Error(fmt::format("reading the body: {}", ec.message())));
  }
  end = BodyEnd::kRead;
  return std::move(parser.get().body());
}

Result<void> HttpServer::State::Life::RoomFor(const Context& request_ctx, ConnectionWriter& writer,
                                              BodyBudget::Hold& room, std::size_t bytes,
                                              BodyEnd& end) {
  if (bytes <= room.bytes()) return {};
  CancelScope wait(request_ctx.WithTimeout(options.body_room_wait), stopping.get_token());
  {
    const std::lock_guard lock(mutex);
    if (connection.evicted) wait.Cancel();
    connection.waiting = &wait;
    connection.idle_since = std::chrono::steady_clock::now();
  }
  const Result<void> grown = room.GrowTo(wait.context(), bytes);
  bool evicted = false;
  {
    const std::lock_guard lock(mutex);
    connection.waiting = nullptr;
    evicted = connection.evicted;
  }
  if (grown && !evicted) return {};
  // Waited out, or given up for a newer connection: its client may send it again later, and reads
  // that through the linger of any refusal. One that gave its place is no longer counted towards
  // the cap meanwhile. A stop, or a client that went away, ends it unanswered, since nothing of it
  // ran.
  if (evicted || (!stopping.stop_requested() && !request_ctx.Done())) {
    writer.Supersede("503 Service Unavailable");
    end = BodyEnd::kRefused;
    return Fail("no room for the request's body in time");
  }
  writer.Supersede("");
  end = BodyEnd::kDropped;
  return Fail("the wait for room for the request's body ended");
}

void HttpServer::State::Life::Linger(int fd) {
  (void)server.SetBusy(connection, false);  // Another connection may take its place meanwhile.
  if (stopping.stop_requested()) return;
  ::shutdown(fd, SHUT_WR);
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const SteadyTime until = now() + options.lingering_close;
  std::array<char, 16 << 10> sink{};
  while (now() < until && !stopping.stop_requested()) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, PollMillis(std::min(until, now() + 2s)));
    if (ready == 0) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

void HttpServer::State::Serve(const Context& ctx, Connection& connection) {
  Life{.server = *this, .connection = connection}.Serve(ctx);
}

}  // namespace ostrel::gateway
