/*
 * Accepts WebSocket clients on loopback, with one thread for the accept loop and another for each
 * connection. A connection's own thread reads the upgrade request, refuses or accepts it, hands
 * the connection to the callback and then moves binary messages from the socket into the queue
 * that Read pops. Send, SendText and Close post their work to that thread, so the socket needs no
 * lock and the mutex covers just the open flag. Teardown stops the accept loop first, then ends
 * and joins the connections' threads.
 */
#include "testing/sandbox/websocket_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace ostrel::sandbox {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// Everything of one connection runs on its own io_context thread; other threads only post to it.
class Connection : public ServerConnection {
 public:
  Connection() : ws_(io_) {}

  tcp::socket& socket() { return ws_.next_layer(); }

  ~Connection() override { Shutdown(); }

  // Drops the connection and waits for its thread. Call it before the last reference goes.
  void Shutdown() {
    net::post(io_, [this] {
      ErrorCode ignored;
      (void)ws_.next_layer().close(ignored);
      Finish();
      io_.stop();
    });
    // Not joinable if Start never ran or an earlier Shutdown has joined it. Called on the
    // connection's own thread, this would join itself.
    if (thread_.joinable()) thread_.join();
  }

  // Reads the upgrade request, then refuses or accepts it; runs until the connection ends.
  // `self` is handed to `on_connection`.
  void Start(const WebSocketServer::Admit& admit,
             const WebSocketServer::OnConnection& on_connection, std::shared_ptr<Connection> self) {
    // Only a weak reference goes in: io_ stores the handlers, so a strong one there would let the
    // connection keep itself alive.
    thread_ = std::thread([this, admit, on_connection, weak = std::weak_ptr<Connection>(self)] {
      http::async_read(ws_.next_layer(), buffer_, request_, [=, this](ErrorCode ec, std::size_t) {
        if (ec) return Finish();
        const int status = admit(std::string(request_.target()));
        if (status != 0) return Refuse(status);
        ws_.binary(true);
        // 32 << 20 is 33,554,432 bytes; a longer message fails the read and so ends the
        // connection.
        ws_.read_message_max(32 << 20);
        ws_.async_accept(request_, [=, this](ErrorCode ec) {
          if (ec) return Finish();
          {
            // Set before the callback, so that it can already send. Reads and posted writes wait
            // until the callback returns, since they need this thread.
            const std::lock_guard lock(mutex_);
            open_ = true;
          }
          if (auto self = weak.lock()) on_connection(std::move(self));
          ReadNext();
        });
      });
      io_.run();
    });
  }

  bool Send(Bytes message) override { return Enqueue({true, std::move(message)}); }
  bool SendText(std::string text) override { return Enqueue({false, ToBytes(text)}); }

  Result<Bytes> Read(const Context& ctx) override { return incoming_.Pop(ctx); }

  void Close(int code) override {
    net::post(io_, [this, code] {
      if (code == kReset) {
        // With a linger time of 0, close drops unsent data and sends a reset instead of a normal
        // end of stream.
        ErrorCode ignored;
        (void)ws_.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
        (void)ws_.next_layer().close(ignored);
        Finish();
        return;
      }
      if (code == 0 || !ws_.is_open()) {
        ErrorCode ignored;
        (void)ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        (void)ws_.next_layer().close(ignored);
        Finish();
        return;
      }
      // IsOpen stays true until this completes or the pending read fails, whichever comes first.
      ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                      [this](ErrorCode) { Finish(); });
    });
  }

  bool IsOpen() const override {
    const std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  void Refuse(int status) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_.version());
    response->set(http::field::connection, "close");
    response->prepare_payload();
    // The handler holds the response because the write refers to it until it is done.
    http::async_write(ws_.next_layer(), *response, [this, response](ErrorCode, std::size_t) {
      ErrorCode ignored;
      (void)ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      Finish();
    });
  }

  void ReadNext() {
    ws_.async_read(read_buffer_, [this](ErrorCode ec, std::size_t) {
      if (ec) return Finish();
      const auto* data = static_cast<const std::uint8_t*>(read_buffer_.data().data());
      if (ws_.got_binary()) (void)incoming_.TryPush(Bytes(data, data + read_buffer_.size()));
      // Without this the next message would be appended to this one.
      read_buffer_.consume(read_buffer_.size());
      ReadNext();
    });
  }

  // A binary message, or a text one, to write in call order.
  bool Enqueue(std::pair<bool, Bytes> message) {
    {
      // True means queued, not written: the connection can still end before the posted work runs.
      const std::lock_guard lock(mutex_);
      if (!open_) return false;
    }
    net::post(io_, [this, message = std::move(message)]() mutable {
      outgoing_.push_back(std::move(message));
      // The front message stays in the deque until its write is done, so size 1 means no write is
      // running. A push during a write makes it 2 and starts nothing; the completion pops it back
      // to 1 and writes the next.
      if (outgoing_.size() == 1) WriteNext();
    });
    return true;
  }

  void WriteNext() {
    ws_.binary(outgoing_.front().first);
    // The buffer only points at the bytes; push_back on a deque leaves references to its elements
    // valid, so messages may be added meanwhile.
    ws_.async_write(net::buffer(outgoing_.front().second), [this](ErrorCode ec, std::size_t) {
      outgoing_.pop_front();
      if (ec) return Finish();
      if (!outgoing_.empty()) WriteNext();
    });
  }

  // May run more than once, as when a read fails after a close. The flag falls before the queue
  // closes, so a reader woken by the end finds IsOpen false.
  void Finish() {
    {
      const std::lock_guard lock(mutex_);
      open_ = false;
    }
    incoming_.Close();
  }

  // Declared before the stream and so destroyed after it, as the socket needs its context.
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<bool, Bytes>> outgoing_;  // used on the io thread only; binary or not
  Queue<Bytes> incoming_;
  mutable std::mutex mutex_;
  bool open_ = false;  // guarded by mutex_
  std::thread thread_;
};

class Server : public WebSocketServer {
 public:
  Server(Admit admit, OnConnection on_connection)
      : admit_(std::move(admit)),
        on_connection_(std::move(on_connection)),
        acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    // The pending accept gives io_ work; without it run() would return at once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Server() override {
    // Once this thread is joined, no connection can be added after the swap below.
    io_.stop();
    thread_.join();
    std::list<std::shared_ptr<Connection>> connections;
    {
      const std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection->Shutdown();
  }

  std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    // The connection's socket belongs to its own io_context, which its thread runs.
    auto connection = std::make_shared<Connection>();
    acceptor_.async_accept(connection->socket(), [this, connection](ErrorCode ec) {
      if (ec) return;
      (void)connection->socket().set_option(tcp::no_delay(true), ec);  // only slower without
      {
        const std::lock_guard lock(mutex_);
        connections_.push_back(connection);
      }
      connection->Start(admit_, on_connection_, connection);
      Accept();
    });
  }

  // Connections call their copies of both callbacks on their own threads, so calls for several
  // clients can overlap.
  Admit admit_;
  OnConnection on_connection_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<WebSocketServer>> WebSocketServer::Listen(Admit admit,
                                                                 OnConnection on_connection) {
  // The constructor throws when it cannot bind.
  try {
    return std::unique_ptr<WebSocketServer>(new Server(std::move(admit), std::move(on_connection)));
  } catch (const std::exception& error) {
    return Fail("failed to listen: {}", error.what());
  }
}

}  // namespace ostrel::sandbox
