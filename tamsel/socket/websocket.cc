/*
 * Runs a WebSocket client connection on a thread of its own: curl connects, through a proxy and
 * TLS where needed, and Beast speaks the WebSocket protocol over curl's handle. Dial starts the
 * thread, which sets up curl, connects, upgrades and then serves reads, writes and the close in
 * one loop. The public methods leave their requests in state guarded by one mutex and wake the
 * loop. Answers return through one-shot values, the incoming queue and a condition variable. The
 * first failure recorded is kept, and it also answers the writes still queued when the thread
 * ends.
 */
#include "tamsel/socket/websocket.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sync.h"

namespace ostrel::tamsel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ErrorCode = beast::error_code;

using IoHandler = net::any_completion_handler<void(ErrorCode, std::size_t)>;

// Time the loop gives the closing handshake. Close waits one second longer, so that it normally
// sees the loop finish.
constexpr Duration kCloseWait = 2s;
// Unread messages kept before the loop stops starting reads. One read runs at a time and starts
// below this count, so the queue never exceeds it, and a slow reader holds the peer back.
constexpr std::size_t kIncomingCapacity = 16;

// The end of the connection through a failed read or write, with the system's error code as the
// cause's detail where it has one, so that callers can tell a reset or time-out from other ends.
Error ClosedBy(const ErrorCode& ec) {
  Error cause(ec.message());
  // On POSIX both categories carry errno values, so a reset arrives as
  // std::errc::connection_reset. Codes of Asio's or Beast's own categories, such as end of file,
  // keep just their text.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    cause = Error::WithDetail(ec.message(), std::error_code(ec.value(), std::generic_category()));
  }
  return Error(kErrWebSocketClosed).CausedBy(cause);
}

// The connected curl handle as a stream for Beast. Operations are only recorded here; the
// connection's loop tries them (recv before any wait) and completes them on its one thread.
class CurlStream {
 public:
  using executor_type = net::io_context::executor_type;

  // The handle is borrowed: it must stay alive until the stream is gone.
  CurlStream(net::io_context& io, CURL* easy) : io_(&io), easy_(easy) {}

  executor_type get_executor() { return io_->get_executor(); }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [this](auto done, const Buffers& buffers) {
          // There is one slot for reads and one for writes. A second read before the first
          // completes would replace it, and the first handler would never run.
          read_ = Pending{FirstBuffer<net::mutable_buffer>(buffers), IoHandler(std::move(done))};
        },
        handler, buffers);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [this](auto done, const Buffers& buffers) {
          const net::const_buffer first = FirstBuffer<net::const_buffer>(buffers);
          // The cast lets both directions share Pending; curl_easy_send just reads the bytes.
          write_ = Pending{net::mutable_buffer(const_cast<void*>(first.data()), first.size()),
                           IoHandler(std::move(done))};
        },
        handler, buffers);
  }

  bool WantsRead() const { return read_.has_value(); }
  bool WantsWrite() const { return write_.has_value(); }

  // Tries what is pending without waiting. Returns whether anything completed.
  bool Progress() {
    bool progressed = false;
    if (read_) {
      std::size_t got = 0;
      // Tried before any poll because curl's TLS layer may already hold decrypted bytes, for which
      // the socket would never become readable.
      const CURLcode code = curl_easy_recv(easy_, read_->buffer.data(), read_->buffer.size(), &got);
      // CURLE_AGAIN leaves the operation pending for a later pass.
      if (code != CURLE_AGAIN) {
        ErrorCode ec;
        if (code != CURLE_OK) {
          ec = net::error::connection_reset;
        } else if (got == 0 && read_->buffer.size() > 0) {
          // A successful receive of 0 bytes means the peer ended the stream. An empty buffer also
          // gives 0, so it is excluded.
          ec = net::error::eof;
        }
        Complete(read_, ec, got);
        progressed = true;
      }
    }
    if (write_) {
      std::size_t sent = 0;
      const CURLcode code =
          curl_easy_send(easy_, write_->buffer.data(), write_->buffer.size(), &sent);
      if (code != CURLE_AGAIN) {
        // sent may be less than the buffer; a write_some may be short, and Beast then asks for the
        // rest.
        Complete(write_, code == CURLE_OK ? ErrorCode() : net::error::broken_pipe, sent);
        progressed = true;
      }
    }
    return progressed;
  }

  // Completes whatever is pending with `ec`.
  void Abort(ErrorCode ec) {
    if (read_) Complete(read_, ec, 0);
    if (write_) Complete(write_, ec, 0);
  }

 private:
  // The buffer is not owned: whoever started the operation keeps its memory alive until the
  // handler runs.
  struct Pending {
    net::mutable_buffer buffer;
    IoHandler handler;
  };

  template <typename Buffer, typename Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    // Takes the first non-empty buffer of a sequence: sizes 0, 2 and 100 give the one of 2 bytes.
    // The others wait for the next call, which the "some" operations allow.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // The slot is emptied before the handler can run, because the handler may start the next
  // operation and fill it again. Posting keeps handlers out of Progress and Abort; they run when
  // the loop polls io.
  void Complete(std::optional<Pending>& pending, ErrorCode ec, std::size_t size) {
    IoHandler handler = std::move(pending->handler);
    pending.reset();
    net::post(*io_,
              [handler = std::move(handler), ec, size]() mutable { std::move(handler)(ec, size); });
  }

  net::io_context* io_;
  CURL* easy_;
  std::optional<Pending> read_;
  std::optional<Pending> write_;
};

// Beast closes the next layer through these; the connection drops curl's handle itself.
[[maybe_unused]] void beast_close_socket(CurlStream&) {}

template <typename Handler>
void async_teardown(beast::role_type, CurlStream& stream, Handler&& handler) {
  // Reports success without touching the socket, which stays open until CleanUp.
  net::post(stream.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
    std::move(handler)(ErrorCode());
  });
}

struct Target {
  std::string curl_url;  // http(s) form for curl
  std::string host;      // Host header
  std::string path;      // request target
};

// A wss URL with host h, port 8443 and path /ws gives an https URL for curl, host "h:8443" and
// path "/ws". Without a path the request target becomes "/". Schemes other than ws and wss fail.
Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid websocket URL {:?}: {}", url, parsed.error().message());
  const std::string scheme = parsed->scheme();
  std::string curl_scheme;
  if (scheme == "ws") {
    curl_scheme = "http";
  } else if (scheme == "wss") {
    curl_scheme = "https";
  } else {
    return Fail("unsupported websocket URL scheme {:?}", scheme);
  }
  Target target;
  target.host = parsed->encoded_host_and_port();
  target.path = parsed->encoded_resource();
  if (target.path.empty()) target.path = "/";
  target.curl_url = fmt::format("{}://{}{}", curl_scheme, target.host, target.path);
  return target;
}

// The result is shared with the sender, so the loop can still set it after Send has stopped
// waiting.
struct WriteJob {
  Bytes data;
  std::shared_ptr<OneShot<Result<void>>> done;
};

}  // namespace

struct WebSocketConnection::Impl {
  WebSocketOptions options;
  Target target;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<WriteJob> writes;            // guarded by mutex
  std::deque<WebSocketMessage> incoming;  // guarded by mutex
  // Set by the first Close and never changed after; from then on Send refuses new messages.
  std::optional<int> close_code;          // guarded by mutex
  // Ends the loop without a further close frame. Set by the destructor, by Close with 0 and by
  // Abandon.
  bool stop = false;                      // guarded by mutex
  bool open = false;                      // guarded by mutex
  // Set once the handles are freed; Read and Close wait for it, so setting it must be followed by
  // a notify.
  bool finished = false;                  // guarded by mutex
  std::optional<Error> failure;           // guarded by mutex
  // Why the close frame of a Close could not go out.
  std::optional<Error> close_failure;  // guarded by mutex
  OneShot<Result<void>> dialed;
  std::thread thread;

  ~Impl() { CleanUp(); }

  // Closes the connection's socket at once, so that the peer sees the end.
  void CleanUp() {
    // May run twice, at the end of Run and in the destructor, so the pointers are cleared. The
    // easy handle leaves the multi handle before either is freed.
    if (easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void Wake() {
    const std::lock_guard lock(mutex);
    // The mutex is held across the wake-up so that Run cannot free the multi handle in the middle
    // of it.
    if (multi != nullptr && !finished) curl_multi_wakeup(multi);
  }

  bool StopRequested() {
    const std::lock_guard lock(mutex);
    return stop;
  }

  Result<void> SetUp() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return Fail("failed to set up curl");
    const DialSettings& dial = options.dial;
    curl_easy_setopt(easy, CURLOPT_URL, target.curl_url.c_str());
    // curl stops once the connection, tunnel and TLS are up and leaves the handle for
    // curl_easy_recv and curl_easy_send.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    // Keeps curl from using signals for time-outs, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // With ALPN a server could choose HTTP/2, and the HTTP/1.1 upgrade that Beast sends would not
    // work there.
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // Run turns off Beast's idle time-out and pings, so at this layer TCP probes, from 30 seconds
    // of silence on, are what finds a dead peer.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(dial.connect_timeout).count()));
    if (!dial.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, dial.ca_file.c_str());
    // The proxy is chosen by the original ws or wss URL, not by the http form given to curl.
    if (const std::string proxy = dial.ProxyOf(options.url); !proxy.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
      // A plain ws:// target would otherwise be sent to an HTTP proxy as a proxied request.
      curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    curl_multi_add_handle(multi, easy);
    return {};
  }

  Result<void> Connect() {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        if (message->data.result != CURLE_OK) {
          return Fail("failed to connect to {}: {}", target.host,
                      curl_easy_strerror(message->data.result));
        }
        return {};
      }
      // Looked at after curl's results, so a connect that has just finished wins over a stop. The
      // poll below lasts at most 200 ms and Wake cuts it short.
      if (StopRequested()) return Fail(kErrCanceled);
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
  }

  // Waits for the socket as `stream` needs it, or for a wake-up, or `timeout`.
  void Wait(CurlStream& stream, int timeout_ms) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
    curl_waitfd fd{.fd = socket, .events = 0, .revents = 0};
    if (stream.WantsRead()) fd.events |= CURL_WAIT_POLLIN;
    if (stream.WantsWrite()) fd.events |= CURL_WAIT_POLLOUT;
    // With nothing pending, no socket is watched and just a wake-up or the time-out ends the wait.
    const bool watch = fd.events != 0 && socket != CURL_SOCKET_BAD;
    curl_multi_poll(multi, watch ? &fd : nullptr, watch ? 1 : 0, timeout_ms, nullptr);
  }

  // Completes whatever Beast still has pending, while the state its handlers use is alive.
  static void Drain(net::io_context& io, CurlStream& stream) {
    // An aborted handler may start another operation, so rounds repeat until no handler ran and
    // nothing is pending. The cap keeps this from going on forever.
    for (int round = 0; round < 100; ++round) {
      stream.Abort(net::error::operation_aborted);
      io.restart();
      if (io.poll() == 0 && !stream.WantsRead() && !stream.WantsWrite()) return;
    }
  }

  void Abandon(Error error) {
    const std::lock_guard lock(mutex);
    // The first reason is kept, so the aborts that follow while draining do not hide it. This
    // takes the mutex, so callers must not hold it.
    if (!failure) failure = std::move(error);
    stop = true;
    changed.notify_all();
  }

  void Run() {
    net::io_context io;
    Result<void> ready = SetUp();
    if (ready) ready = Connect();
    std::optional<websocket::stream<CurlStream>> ws;
    websocket::response_type response;
    std::optional<ErrorCode> handshake;
    if (ready) {
      ws.emplace(io, easy);
      ws->binary(true);
      ws->read_message_max(options.read_limit);
      // A message goes out as one WebSocket frame instead of being split.
      ws->auto_fragment(false);
      // Beast's own timers are off; the loop below keeps the deadline for the upgrade.
      ws->set_option(websocket::stream_base::timeout{
          .handshake_timeout = websocket::stream_base::none(),
          .idle_timeout = websocket::stream_base::none(),
          .keep_alive_pings = false,
      });
      ws->set_option(websocket::stream_base::decorator(
          [headers = options.headers](websocket::request_type& request) {
            // set replaces a field of the same name, so a header listed twice keeps its last
            // value.
            for (const auto& [name, value] : headers) request.set(name, value);
          }));
      ws->async_handshake(response, target.host, target.path,
                          [&](ErrorCode ec) { handshake = ec; });
      // Counted anew after curl's connect, which has the same limit, so a dial can take about
      // twice connect_timeout.
      const auto deadline = std::chrono::steady_clock::now() + options.dial.connect_timeout;
      while (!handshake) {
        // poll marks the context stopped when it runs out of work, and without a restart later
        // polls would run nothing.
        io.restart();
        io.poll();
        if (handshake) break;
        // Leaving here keeps the handshake pending. Its handler writes to the local handshake, so
        // Drain completes it before Run returns.
        if (StopRequested()) {
          ready = ostrel::Fail(kErrCanceled);
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ready = ostrel::Fail("websocket upgrade timed out");
          break;
        }
        if (!ws->next_layer().Progress()) Wait(ws->next_layer(), 200);
      }
      if (handshake && *handshake) {
        const int status = static_cast<int>(response.result_int());
        // The server answered over HTTP but did not switch protocols; the status goes along as a
        // detail. Other failures carry text alone.
        if (*handshake == websocket::error::upgrade_declined && status != 0) {
          ready = ostrel::Fail(
              Error::WithDetail(fmt::format("websocket upgrade refused with status {}", status),
                                UpgradeRefused{status}));
        } else {
          ready = ostrel::Fail("websocket upgrade failed: {}", handshake->message());
        }
      }
    }
    {
      // Set before dialed, so that a Send right after Dial returns finds the connection open.
      const std::lock_guard lock(mutex);
      open = ready.has_value();
    }
    dialed.Set(ready);
    if (ready) Serve(io, *ws);
    if (ws) {
      Drain(io, ws->next_layer());
      // The stream uses the curl handle, so it goes before CleanUp frees it.
      ws.reset();
    }
    // Held to the end, so that Send sees either an open connection, whose queued job is answered
    // below, or a closed one. No sender is left waiting on a job added too late.
    const std::lock_guard lock(mutex);
    CleanUp();
    open = false;
    finished = true;
    if (!failure) failure = Error(kErrWebSocketClosed);
    for (WriteJob& job : writes) job.done->Set(ostrel::Fail(*failure));
    writes.clear();
    changed.notify_all();
  }

  // A pass runs finished handlers, starts a read, a write or the close where allowed, then moves
  // bytes, and waits when nothing moved. The flags are used on this thread alone and need no lock.
  void Serve(net::io_context& io, websocket::stream<CurlStream>& ws) {
    CurlStream& stream = ws.next_layer();
    beast::flat_buffer buffer;
    bool reading = false;
    bool writing = false;
    bool closing = false;
    std::chrono::steady_clock::time_point close_deadline;
    // Kept outside the loop because async_write refers to these bytes until its handler runs.
    Bytes write_data;
    std::shared_ptr<OneShot<Result<void>>> write_done;

    auto start_read = [&] {
      reading = true;
      ws.async_read(buffer, [&](ErrorCode ec, std::size_t) {
        reading = false;
        if (ec) {
          Abandon(ClosedBy(ec));
          return;
        }
        {
          const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
          const std::lock_guard lock(mutex);
          incoming.push_back(
              {.type = ws.got_binary() ? WebSocketMessage::kBinary : WebSocketMessage::kText,
               .data = Bytes(data, data + buffer.size())});
          changed.notify_all();
        }
        // Without this the next message would be appended to the one just delivered.
        buffer.consume(buffer.size());
      });
    };

    for (;;) {
      io.restart();
      io.poll();
      std::optional<int> close_now;
      {
        std::unique_lock lock(mutex);
        if (stop) break;
        if (!reading && !closing && incoming.size() < kIncomingCapacity) {
          // The mutex is released while Beast starts an operation; the handlers lock it
          // themselves, and it is not recursive.
          lock.unlock();
          start_read();
          lock.lock();
        }
        if (!writing && !closing && !writes.empty()) {
          WriteJob job = std::move(writes.front());
          writes.pop_front();
          write_data = std::move(job.data);
          write_done = std::move(job.done);
          writing = true;
          lock.unlock();
          // Beast allows one write at a time, which the writing flag ensures; queued messages
          // therefore leave in order.
          ws.async_write(net::buffer(write_data), [&](ErrorCode ec, std::size_t) {
            writing = false;
            write_done->Set(ec ? ostrel::Fail(ClosedBy(ec)) : Result<void>());
            if (ec) Abandon(ClosedBy(ec));
          });
          lock.lock();
        }
        // The close waits for accepted messages: with three queued before Close(1000), all three
        // are written first unless the connection fails.
        if (close_code && !closing && !writing && writes.empty()) close_now = close_code;
      }
      if (close_now) {
        if (*close_now == 0) break;
        closing = true;
        close_deadline = std::chrono::steady_clock::now() + kCloseWait;
        ws.async_close(
            websocket::close_reason(static_cast<std::uint16_t>(*close_now)), [&](ErrorCode ec) {
              // The peer's own end of the handshake, or none, is no failure here.
              if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted) {
                const std::lock_guard lock(mutex);
                close_failure = Error(ec.message());
              }
              Abandon(Error(kErrWebSocketClosed));
            });
        continue;
      }
      // The peer did not finish the closing handshake in time, so the connection is dropped.
      if (closing && std::chrono::steady_clock::now() > close_deadline) break;
      if (stream.Progress()) continue;
      Wait(stream, 200);
    }
    // The handlers refer to locals of this function, so they must have run before it returns. A
    // write cut off here reports its failure to its sender this way.
    Drain(io, stream);
  }
};

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::Dial(
    const Context& ctx, const WebSocketOptions& options) {
  // Initialised once for the process; the language makes concurrent first calls wait for it.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return Fail("failed to initialise curl");
  TRY_ASSIGN(Target target, ParseTarget(options.url));
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->target = std::move(target);
  // Owned before the thread starts, so that the early returns below stop and join it.
  std::unique_ptr<WebSocketConnection> connection(new WebSocketConnection(impl));
  // A plain pointer is enough, since the destructor joins the thread before it lets go of impl_.
  impl->thread = std::thread([impl = impl.get()] { impl->Run(); });
  // The outer result tells whether the wait ended with ctx, the inner one how the dial went.
  Result<Result<void>> dialed = impl->dialed.Wait(ctx);
  if (!dialed) return Fail(dialed.error());  // the destructor ends the attempt
  if (!*dialed) return Fail(dialed->error());
  return connection;
}

WebSocketConnection::~WebSocketConnection() {
  {
    const std::lock_guard lock(impl_->mutex);
    // The loop ends without sending a close frame; callers who want one call Close first.
    impl_->stop = true;
  }
  impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> WebSocketConnection::Send(const Context& ctx, Bytes message) {
  auto done = std::make_shared<OneShot<Result<void>>>();
  {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->open || impl_->close_code) {
      return Fail(impl_->failure.value_or(Error(kErrWebSocketClosed)));
    }
    impl_->writes.push_back({std::move(message), done});
  }
  impl_->Wake();
  // If ctx ends first, the message stays queued and may still be sent; just its result is lost to
  // the caller.
  TRY_ASSIGN(Result<void> result, done->Wait(ctx));
  return result;
}

Result<WebSocketMessage> WebSocketConnection::Read(const Context& ctx) {
  std::unique_lock lock(impl_->mutex);
  // Messages that had arrived are still handed out after the end. With two queued when the
  // connection resets, two calls succeed and the third fails.
  TRY(ctx.Wait(impl_->changed, lock, [&] { return !impl_->incoming.empty() || impl_->finished; }));
  if (impl_->incoming.empty()) return Fail(impl_->failure.value_or(Error(kErrWebSocketClosed)));
  WebSocketMessage message = std::move(impl_->incoming.front());
  impl_->incoming.pop_front();
  lock.unlock();
  impl_->Wake();  // reading may have paused for room
  return message;
}

Result<void> WebSocketConnection::Close(int code) {
  std::unique_lock lock(impl_->mutex);
  // Later calls return success at once, without waiting, and cannot change the code.
  if (impl_->close_code) return {};
  impl_->close_code = code;
  // A connection that failed before has nothing left to close.
  if (impl_->finished) return Fail(impl_->failure.value_or(Error(kErrWebSocketClosed)));
  if (code == 0) impl_->stop = true;
  // Unlocked because Wake takes the same mutex.
  lock.unlock();
  impl_->Wake();
  lock.lock();
  // Bounded by the loop's own close wait.
  impl_->changed.wait_for(lock, kCloseWait + 1s, [&] { return impl_->finished; });
  if (impl_->close_failure) return Fail(*impl_->close_failure);
  return {};
}

bool WebSocketConnection::IsOpen() const {
  const std::lock_guard lock(impl_->mutex);
  // False from the moment Close is called, even while queued messages and the close frame are
  // still going out.
  return impl_->open && !impl_->close_code;
}

}  // namespace ostrel::tamsel
