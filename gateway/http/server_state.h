#pragma once

// What the HTTP server shares between its accept loop (server.cc) and the life of each
// connection (connection.cc): the connections and their state, the options, the body budget.
// Private to the server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/tasks.h"
#include "base/time.h"
#include "gateway/http/body_budget.h"
#include "gateway/http/disconnect_watcher.h"
#include "gateway/http/refusals.h"
#include "gateway/http/server.h"
#include "gateway/http/sockets.h"

namespace ostrel::gateway {

struct HttpServer::State {
  // Refused connections kept at once so that their clients read the answer: a few, as each holds
  // a descriptor while they may be scarce.
  static constexpr std::size_t kKeptRefusals = 32;
  // How long a connection just accepted has to send its request before it may give its place.
  static constexpr Duration kHeadChance = 100ms;

  struct Connection {
    UniqueFd fd;
    std::atomic<bool> cut{false};
    std::atomic<bool> streaming{false};  // its answer has been flushed
    bool busy = false;                   // guarded by State::mutex
    // Accepted, and no request read yet: for kHeadChance it is not chosen to make room (at the
    // cap, only when no other connection can be), so that a client that connects and then sends
    // is not closed by the next one that does.
    bool fresh = true;  // guarded by State::mutex
    // Since when it has waited for a request: since it was accepted, or since its last answer.
    SteadyTime idle_since = std::chrono::steady_clock::now();  // guarded by State::mutex
    bool evicted = false;  // guarded by State::mutex; it gave its place to a newer connection
    // While its request waits for room for its body: the wait, which a newer connection ends
    // when it takes this one's place.
    CancelScope* waiting = nullptr;  // guarded by State::mutex
  };

  State(Handler handler, HttpServerOptions options)
      : handler(std::move(handler)),
        options(options),
        bodies(std::max(options.max_held_body_bytes, options.max_body_bytes)) {}

  void AcceptLoop(const Context& ctx);
  void Admit(UniqueFd client);
  // Closes the connection that has waited longest for a request, so that a new one can take its
  // place: one that has just been accepted only when `or_new` and none other is idle. False when
  // none is closed. Called under `mutex`.
  bool MakeRoom(bool or_new);
  // Serves the requests of one connection until it closes (connection.cc).
  void Serve(const Context& ctx, Connection& connection);
  struct Life;
  // Marks the connection busy with a request, or idle after its answer. False, changing nothing,
  // once the stop has begun or the connection has given its place: it is to close.
  bool SetBusy(Connection& connection, bool busy);
  // Until no connection is left, or `ctx` ends.
  Result<void> Drained(const Context& ctx);
  // Cuts the connections that `which` picks: their writes fail at once, their reads end.
  template <typename Predicate>
  void Cut(Predicate which);

  const Handler handler;
  const HttpServerOptions options;
  std::size_t max_connections = 0;  // set by Start: the option, or less when descriptors are few
  std::vector<UniqueFd> listeners;  // used by the accept thread once started
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  WakePipe accept_wake;
  // Used by the accept thread alone.
  Refusals refusals{kKeptRefusals, 2s};
  DisconnectWatcher watcher;
  BodyBudget bodies;

  // Requested when the server begins to stop: connections then close after the answer in
  // progress, and streams end.
  std::stop_source stopping;

  std::mutex mutex;
  std::condition_variable_any connections_changed;
  std::list<Connection> connections;  // guarded by mutex
  std::size_t evicted = 0;            // guarded by mutex; of `connections`, those on their way out
  bool started = false;               // guarded by mutex
  bool stopped = false;               // guarded by mutex

  // Last, so that its threads end before what they use goes.
  TaskGroup threads;
};

}  // namespace ostrel::gateway
