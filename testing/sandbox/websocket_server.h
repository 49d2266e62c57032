#pragma once

// The sandbox's side of the WebSocket: a loopback server for binary messages, with the faults
// that a client must survive (a refused upgrade, a dropped connection).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::sandbox {

// One accepted connection. Thread-safe.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // Queues one binary message; messages go out in call order. False once closed.
  virtual bool Send(Bytes message) = 0;
  // Queues one text message, which the service never sends, in the same order.
  virtual bool SendText(std::string text) = 0;
  // The next binary message; fails once the connection has ended.
  virtual Result<Bytes> Read(const Context& ctx) = 0;
  // A close frame with `code`; with 0 a drop of the TCP connection without one, and with
  // kReset a drop by a TCP reset, as a network that fails does.
  static constexpr int kReset = -1;
  virtual void Close(int code) = 0;
  virtual bool IsOpen() const = 0;
};

class WebSocketServer {
 public:
  // Answers an upgrade request for `target` with an HTTP status to refuse it, or 0 to accept.
  using Admit = std::function<int(const std::string& target)>;
  using OnConnection = std::function<void(std::shared_ptr<ServerConnection>)>;

  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<WebSocketServer>> Listen(Admit admit, OnConnection on_connection);
  // Stops listening and drops every connection.
  virtual ~WebSocketServer() = default;

  virtual std::uint16_t port() const = 0;
};

}  // namespace ostrel::sandbox
