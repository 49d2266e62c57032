#pragma once

// A WebSocket client (RFC 6455) for binary messages. curl dials, so TLS, the trust store and every
// kind of proxy are curl's; the WebSocket protocol runs over the connected stream on one thread
// of the connection's own, which makes every call on the stream from that thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::tamsel {

// How to reach the service: a proxy, and the CA file to trust besides the system's.
struct DialSettings {
  // Empty for direct connections; else "http://", "https://", "socks5://" or "socks5h://" URL.
  std::string proxy;
  // Empty for the system's trust store.
  std::string ca_file;
  Duration connect_timeout = 30s;
};

struct WebSocketOptions {
  std::string url;  // "ws://" or "wss://"
  std::vector<std::pair<std::string, std::string>> headers;
  DialSettings dial;
  std::size_t read_limit = 16 << 20;
};

// The server refused the upgrade with this HTTP status.
struct UpgradeRefused {
  int status = 0;
};

inline constexpr ErrorKind kErrWebSocketClosed{"websocket closed"};

// One open connection. Thread-safe: any thread may send, one reads.
class WebSocketConnection {
 public:
  // Dials and upgrades. A refused upgrade fails with an UpgradeRefused detail.
  static Result<std::unique_ptr<WebSocketConnection>> Dial(const Context& ctx,
                                                           const WebSocketOptions& options);

  // Drops the connection at once if it is still open.
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Writes one binary message. Messages go out in the order their calls began, even when a caller
  // stops waiting because `ctx` ended: its message is still written, in its place.
  Result<void> Send(const Context& ctx, Bytes message);

  // The next whole binary message; other kinds are skipped. Fails with kErrWebSocketClosed (with
  // the cause) once the connection is closed or failed.
  Result<Bytes> Read(const Context& ctx);

  // Closes with a close frame of `code` and waits briefly for the peer's answer; code 0 drops the
  // connection at once. Later calls do nothing.
  void Close(int code);

  bool IsOpen() const;

 private:
  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::tamsel
