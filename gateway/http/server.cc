#include "gateway/http/server.h"

// The accept loop, the cap on connections and the server's start and stop; what happens on each
// connection is in connection.cc.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "gateway/http/server_state.h"

namespace ostrel::gateway {

void HttpServer::State::AcceptLoop(const Context& ctx) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::vector<pollfd> fds;
  // A spell of accept() failing for want of descriptors or memory: logged once as it begins, and
  // once as it ends, after a quiet interval without a failure, however often it is tried
  // meanwhile and however many connections are taken between the failures.
  std::optional<SteadyTime> failing_since;
  SteadyTime last_failure{};
  int failures = 0;
  constexpr Duration kQuiet = 1s;
  constexpr Duration kFirstPause = 10ms;
  constexpr Duration kLongestPause = 1s;
  Duration pause = kFirstPause;
  while (!ctx.Done()) {
    fds.clear();
    for (const UniqueFd& listener : listeners) fds.push_back({listener.get(), POLLIN, 0});
    fds.push_back({accept_wake.read_fd(), POLLIN, 0});
    const std::size_t wake = fds.size() - 1;
    refusals.AddTo(fds);
    SteadyTime until = refusals.next_deadline();
    if (failing_since) until = std::min(until, last_failure + kQuiet);
    if (::poll(fds.data(), fds.size(), PollMillis(until)) < 0) {
      if (errno != EINTR) (void)ctx.Sleep(10ms);  // Out of memory, say: try again, gently.
      continue;
    }
    if (fds[wake].revents != 0) break;
    refusals.Handle(fds.data() + wake + 1);
    if (failing_since && now() >= last_failure + kQuiet) {
      Log().Info("http server: accepting again",
                 {{"after", Duration(last_failure - *failing_since)}, {"failures", failures}});
      failing_since.reset();
      pause = kFirstPause;
    }
    for (std::size_t i = 0; i < wake; ++i) {
      if (fds[i].revents == 0) continue;
      const int client = ::accept(fds[i].fd, nullptr, nullptr);
      if (client >= 0) {
        Admit(UniqueFd(client));
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!failing_since) {
          Log().Error("http server: accept",
                      {{"error", std::strerror(errno)},
                       {"reason", "connections wait in the backlog until a descriptor is free"}});
          failing_since = now();
          failures = 0;
        }
        ++failures;
        // The listener stays readable: wait until a connection ends and frees its descriptor,
        // closing an idle one for it if there is one, or for a pause that grows while none does,
        // as descriptors may come free elsewhere in the process too.
        std::unique_lock lock(mutex);
        const std::size_t before = connections.size();
        // Only a connection that has had its chance: the new one waits in the backlog meanwhile.
        const bool made_room = MakeRoom(/*or_new=*/false);
        (void)ctx.WithTimeout(pause).Wait(connections_changed, lock,
                                          [&] { return connections.size() < before; });
        if (!made_room) pause = std::min(pause * 2, kLongestPause);
        last_failure = now();
      }
    }
  }
  listeners.clear();  // The port is free as soon as accepting ends.
}

void HttpServer::State::Admit(UniqueFd client) {
  SetCloseOnExec(client.get());
  const int flags = ::fcntl(client.get(), F_GETFL);
  ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK);
  const int yes = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
#ifdef SO_NOSIGPIPE
  ::setsockopt(client.get(), SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif

  std::list<Connection>::iterator self;
  {
    const std::lock_guard lock(mutex);
    if (stopped) return;
    if (connections.size() - evicted >= max_connections && !MakeRoom(/*or_new=*/true)) {
      refusals.Refuse(std::move(client), "503 Service Unavailable");
      return;
    }
    self = connections.emplace(connections.end());
    self->fd = std::move(client);
  }
  const auto end = [this, self] {
    const std::lock_guard ending(mutex);
    if (self->evicted) --evicted;
    connections.erase(self);
    connections_changed.notify_all();
  };
  // Spawned outside the lock: starting a thread joins those that have ended.
  const bool spawned = threads.Spawn("http connection", [this, self, end](const Context& ctx) {
    Serve(ctx, *self);
    end();
  });
  if (!spawned) end();
}

bool HttpServer::State::MakeRoom(bool or_new) {
  const SteadyTime now = std::chrono::steady_clock::now();
  Connection* oldest = nullptr;
  Connection* oldest_new = nullptr;
  for (Connection& connection : connections) {
    if ((connection.busy && connection.waiting == nullptr) || connection.evicted) continue;
    const bool is_new = connection.fresh && now - connection.idle_since < kHeadChance;
    Connection*& pick = is_new ? oldest_new : oldest;
    if (pick == nullptr || connection.idle_since < pick->idle_since) pick = &connection;
  }
  if (oldest == nullptr && or_new) oldest = oldest_new;
  if (oldest == nullptr) return false;
  // Its thread sees the end of the connection, or of its wait, and leaves; until then it is not
  // counted.
  oldest->evicted = true;
  ++evicted;
  if (oldest->waiting != nullptr) {
    oldest->waiting->Cancel();  // It is told to come back later.
  } else {
    ::shutdown(oldest->fd.get(), SHUT_RDWR);
  }
  return true;
}

bool HttpServer::State::SetBusy(Connection& connection, bool busy) {
  const std::lock_guard lock(mutex);
  connection.fresh = false;
  if (stopped || connection.evicted) return false;
  connection.busy = busy;
  if (!busy) connection.idle_since = std::chrono::steady_clock::now();
  return true;
}

Result<void> HttpServer::State::Drained(const Context& ctx) {
  std::unique_lock lock(mutex);
  return ctx.Wait(connections_changed, lock, [&] { return connections.empty(); });
}

template <typename Predicate>
void HttpServer::State::Cut(Predicate which) {
  const std::lock_guard lock(mutex);
  for (Connection& connection : connections) {
    if (!which(connection)) continue;
    connection.cut = true;
    ::shutdown(connection.fd.get(), SHUT_RDWR);
  }
}
HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : state_(std::make_unique<State>(std::move(handler), options)) {}

// Nothing may outlive the state: requests in progress are cancelled at once, and waited for.
HttpServer::~HttpServer() {
  (void)Stop(Context().WithTimeout(Duration::zero()));
  state_->threads.Stop();
}

Result<void> HttpServer::Start() {
  State& state = *state_;
  {
    const std::lock_guard lock(state.mutex);
    if (state.started || state.stopped) return Fail("http server: already started");
    state.started = true;
  }
  state.max_connections = ConnectionsTheLimitAllows(state.options.max_connections);
  if (state.max_connections < state.options.max_connections) {
    Log().Warn("http server: fewer connections for the open-file limit",
               {{"connections", state.max_connections}});
  }

  std::vector<Bound> bound;
  if (state.options.all_interfaces) {
    auto any = BindAndListen(AF_INET6, "::", state.options.port);
    if (!any && IsMissingFamily(any.error()))
      any = BindAndListen(AF_INET, "0.0.0.0", state.options.port);
    TRY(any);
    bound.push_back(*std::move(any));
  } else {
    TRY_ASSIGN(Bound v4, BindAndListen(AF_INET, "127.0.0.1", state.options.port));
    const std::uint16_t port = v4.port;
    bound.push_back(std::move(v4));
    auto v6 = BindAndListen(AF_INET6, "::1", port);
    if (v6) {
      bound.push_back(*std::move(v6));
    } else if (!IsMissingFamily(v6.error())) {
      return Fail(v6.error());
    }
  }

  state.port = bound.front().port;
  for (Bound& each : bound) {
    state.addresses.push_back(each.address);
    state.listeners.push_back(std::move(each.fd));
  }
  if (!state.threads.Spawn("http disconnect watcher",
                           [&state](const Context& ctx) { state.watcher.Run(ctx); }) ||
      !state.threads.Spawn("http accept",
                           [&state](const Context& ctx) { state.AcceptLoop(ctx); })) {
    state.threads.Stop();
    state.listeners.clear();
    return Fail("http server: cannot start its threads");
  }
  return {};
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::vector<std::string> HttpServer::addresses() const { return state_->addresses; }

Result<void> HttpServer::Stop(const Context& ctx) {
  State& state = *state_;
  {
    const std::lock_guard lock(state.mutex);
    state.stopped = true;
    // Streams end through their writers; idle connections wait for a request that will not come,
    // and those that gave their place are on their way out, lingering after a refusal perhaps.
    state.stopping.request_stop();
    for (State::Connection& connection : state.connections) {
      if (!connection.busy || connection.evicted) ::shutdown(connection.fd.get(), SHUT_RDWR);
    }
  }
  state.accept_wake.Notify();

  // Requests in progress finish, and their connections close after the answer. A stream whose
  // client takes nothing would hold its last write: it is cut after a grace.
  Result<void> drained = state.Drained(ctx.WithTimeout(state.options.cancel_grace));
  if (!drained) {
    state.Cut([](const State::Connection& connection) { return connection.streaming.load(); });
    drained = state.Drained(ctx);
  }
  // Ends the accept loop and the watcher, and, once the deadline has passed, what still runs.
  state.threads.Cancel();
  state.watcher.Wake();
  if (state.threads.Join(Context().WithTimeout(state.options.cancel_grace))) return drained;
  // What is still running ignores its context or writes to a client that takes nothing.
  state.Cut([](const State::Connection&) { return true; });
  TRY(drained);
  return state.threads.Join(Context().WithTimeout(state.options.cancel_grace));
}

}  // namespace ostrel::gateway
