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
  // Bounds a request's head, and each line of a chunked body's framing (a chunk's size, the
  // trailer): past it the request is refused and its connection closed.
  std::size_t max_header_bytes = 64 << 10;
  // The bytes of request bodies that the requests in progress may hold at once, so that a burst
  // of large requests takes the memory of a few of them at a time. A body is read only when the
  // handler asks for it (Request::ReadBody), and takes room as it is read: all of its declared
  // length before the first byte, or as much as has come of a chunked one. A request that finds
  // no room waits, its body unread, until others end, and is answered 503 after
  // `body_room_wait`; a waiting connection counts as idle towards the connection cap. One body up
  // to max_body_bytes always fits, and bodies up to `unheld_body_bytes`, as heads, take no room.
  std::size_t max_held_body_bytes = 256 << 20;
  std::size_t unheld_body_bytes = 64 << 10;
  Duration body_room_wait = 30s;
  // Each connection holds a thread and a descriptor. At this many (fewer where the open-file
  // limit leaves less room beside what the rest of the process needs), a new one takes the place
  // of the connection that has waited longest for a request; one just accepted has a tenth of a
  // second to send its head before it may be chosen (at the cap, it is when no other can be).
  // A connection that, once answered, only reads and drops a body that its handler left unread
  // waits for a request too. When every connection is busy with a request, the new one is
  // answered 503 and closed, after a moment in which what its client sends is read, so that the
  // client reads the answer.
  std::size_t max_connections = 1024;
  // What a connection that does nothing may hold. A new connection must send its first request
  // head within `header_timeout`. After an answer it may wait `keep_alive` for its next request
  // to begin, and then has `header_timeout` for the head. A body must arrive at `min_body_rate`
  // bytes a second on average, with `body_slack` to spare, so that a long upload at a sane rate
  // always finishes: one rule whatever its framing, counted from the body's first byte, and
  // without the time that the body waited for room. None of these applies while a request is
  // being answered: a stream lasts as long as its client stays.
  Duration header_timeout = 10s;
  Duration keep_alive = 30s;
  std::size_t min_body_rate = 64 << 10;
  Duration body_slack = 30s;
  // A client that takes nothing for this long is dropped, so a stalled reader holds no thread.
  Duration write_stall_limit = 30s;
  // After an answer that closes the connection while its client may still be sending (one that
  // leaves the body unread, a head or a framing line refused, a body too slow, a wait for room
  // given up), what the client still sends is read and dropped for up to this long (and 2 s of
  // silence), so that a client that sends its whole request before it reads gets the answer
  // rather than a reset. The connection counts as idle meanwhile.
  Duration lingering_close = 10s;
  // Once the stop's deadline has passed and the requests still running are cancelled, how long
  // they get to end by themselves before their connections are cut.
  Duration cancel_grace = 500ms;
};

// A blocking HTTP/1.1 server with a thread per connection: keep-alive, chunked bodies both ways,
// "Expect: 100-continue" (answered once the handler reads the body and it has room), bodies on any
// method. Each request runs `handler` on its connection's thread as soon as its head is in; its
// context ends when the client goes away, when its answer has become a stream (it was flushed) and
// the server begins to stop, or when the stop's deadline passes. A body that the handler leaves
// unread is read and dropped after the answer when it is small, and otherwise closes the
// connection. An exception that escapes the handler closes that connection and nothing else.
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
