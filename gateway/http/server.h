#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/http/message.h"

namespace ostrel::gateway {

struct HttpServerOptions {
  // Loopback only (127.0.0.1, and ::1 where the system has it), or every interface.
  bool all_interfaces = false;
  // 0 lets the system choose; port() tells which.
  std::uint16_t port = 0;
  // Larger bodies are dropped and the request is marked body_too_large. Generous, because media
  // arrive inline as data URLs.
  std::size_t max_body_bytes = 128 << 20;
  std::size_t max_header_bytes = 64 << 10;
  // The bytes of request bodies that the requests in progress may hold at once. A request whose
  // body would go beyond waits, its body unread, until others end, so that a burst of large
  // requests takes the memory of a few of them at a time; one body up to max_body_bytes always
  // fits, and requests without a body never wait.
  std::size_t max_held_body_bytes = 256 << 20;
  // Each connection holds a thread and a descriptor. At this many (fewer where the open-file
  // limit leaves less room beside what the rest of the process needs), a new one takes the place
  // of the connection that has waited longest for a request; when every one is busy with a
  // request, it is answered 503 and closed.
  std::size_t max_connections = 1024;
  // What a connection that does nothing may hold. A new connection must send its first request
  // head within `header_timeout`. After an answer it may wait `keep_alive` for its next request
  // to begin, and then has `header_timeout` for the head. A body must arrive at `min_body_rate`
  // bytes a second on average, with `body_slack` to spare, so that a long upload at a sane rate
  // always finishes. None of these applies while a request is being answered: a stream lasts as
  // long as its client stays.
  Duration header_timeout = 10s;
  Duration keep_alive = 30s;
  std::size_t min_body_rate = 64 << 10;
  Duration body_slack = 30s;
  // A client that takes nothing for this long is dropped, so a stalled reader holds no thread.
  Duration write_stall_limit = 30s;
  // Once the stop's deadline has passed and the requests still running are cancelled, how long
  // they get to end by themselves before their connections are cut.
  Duration cancel_grace = 500ms;
};

// A blocking HTTP/1.1 server with a thread per connection: keep-alive, chunked bodies both ways,
// "Expect: 100-continue" (answered once the body has room), bodies on any method. Each request runs
// `handler` on its connection's thread; its context ends when the client goes away, when its answer
// has become a stream (it was flushed) and the server begins to stop, or when the stop's deadline
// passes. An exception that escapes the handler closes that connection and nothing else.
class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Cancels the requests in progress and waits for them.
  ~HttpServer();

  // Binds every address and starts accepting. Fails, listening nowhere, if any required address
  // cannot be bound (the port is taken, for one).
  Result<void> Start();
  // The bound port, once started.
  std::uint16_t port() const;
  // "127.0.0.1:3032" and the like, once started.
  std::vector<std::string> addresses() const;

  // Stops accepting, closes idle connections, ends streams, and lets the other requests in
  // progress finish, closing each connection after its answer. When `ctx` ends first, what still
  // runs is cancelled, its connections are cut, and Stop fails with the context's error.
  // Idempotent.
  Result<void> Stop(const Context& ctx);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::gateway
