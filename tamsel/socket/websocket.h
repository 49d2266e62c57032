#pragma once

// A WebSocket client (RFC 6455) for binary messages. curl dials, so TLS, the trust store and every
// kind of proxy are curl's; the WebSocket protocol runs over the connected stream on one thread
// of the connection's own, which makes every call on the stream from that thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::tamsel {

// Chooses the proxy of a connection by the URL it goes to ("wss://...", "https://..."): a proxy
// URL as DialSettings::proxy takes it, or empty to dial directly. Called on the dialling thread.
using ProxyFunc = std::function<std::string(std::string_view url)>;

// How to reach the service: a proxy, and the CA file to trust besides the system's.
struct DialSettings {
  // Empty for direct connections; else "http://", "https://", "socks5://" or "socks5h://" URL.
  std::string proxy;
  // When set, asked for every connection in place of `proxy`. Shared, so that copies of one
  // transport are known to be the same.
  std::shared_ptr<const ProxyFunc> proxy_for;
  // Empty for the system's trust store.
  std::string ca_file;
  Duration connect_timeout = 30s;

  // The proxy that a connection to `url` goes through; empty for none.
  std::string ProxyOf(std::string_view url) const {
    return proxy_for && *proxy_for ? (*proxy_for)(url) : proxy;
  }
  friend bool operator==(const DialSettings&, const DialSettings&) = default;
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

// A whole message as it arrived; its type is the protocol's opcode.
struct WebSocketMessage {
  static constexpr int kText = 1;
  static constexpr int kBinary = 2;
  int type = kBinary;
  Bytes data;
};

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

  // The next whole text or binary message. Fails with kErrWebSocketClosed (with the cause) once
  // the connection is closed or failed.
  Result<WebSocketMessage> Read(const Context& ctx);

  // Closes with a close frame of `code` and waits briefly for the peer's answer; code 0 drops the
  // connection at once. Fails when the connection had failed already, or the close frame could
  // not be written. Later calls do nothing and succeed.
  Result<void> Close(int code);

  bool IsOpen() const;

 private:
  struct Impl;
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::tamsel
