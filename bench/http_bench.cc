// The gateway's health route through its whole HTTP stack (server, CORS, router, controller),
// beside a bare Beast handler that runs the same two queries and writes the same body, in the
// same run. The floor is the bare handler: ours should take at most twice its time.
//
// IdleMemory starts ostrel-gateway itself and reports its resident memory once it answers; the
// ceiling is 30 MiB.

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/sql/pool.h"
#include "base/tasks.h"
#include "gateway/http/health.h"
#include "gateway/http/middleware.h"
#include "gateway/http/server.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/resident_memory.h"
#include "testing/support/temp_dir.h"

// POSIX leaves this declaration to the program. BM_IdleMemory reads it to hand the child a
// filtered copy of the environment.
extern char** environ;

namespace ostrel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using test::Must;

// HTTP/1.1 without a Connection header keeps the connection open, so Probe can send this many
// times over one socket. The empty line at the end closes the request head.
constexpr std::string_view kProbe = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Database {
  Database() : pool(Must(sql::Pool::Open({}, {{.path = dir / "ostrel.db"}}))) {
    Must(pool->Exec({}, "CREATE TABLE gateway_channels (status TEXT, updated_at INTEGER)"));
    Must(pool->Exec({}, "INSERT INTO gateway_channels VALUES ('CONNECTED', 1)"));
  }
  // Declared before the pool, which opens its file in here; destruction runs the other way, so the
  // pool goes first.
  test::TempDir dir;
  std::unique_ptr<sql::Pool> pool;
};

// Connecting stays outside the timed loop, and each request waits for the previous response, so an
// iteration is one round trip. The connection ends when this returns, which is what stops the
// thread in BM_HealthOnBareBeast.
void Probe(benchmark::State& state, std::uint16_t port) {
  test::RawConnection connection = Must(test::RawConnection::Open(port));
  for (auto _ : state) {
    Must(connection.Send(kProbe));
    benchmark::DoNotOptimize(Must(connection.ReadResponse()));
  }
}

void BM_HealthThroughTheGateway(benchmark::State& state) {
  // The controller is given a reference to this pool, so db comes first and is destroyed last,
  // after the server has gone.
  Database db;
  gateway::HttpRouter router;
  const gateway::ControllerPtr health[] = {std::make_shared<gateway::HealthController>(*db.pool)};
  router.Use(gateway::Recovery);
  router.Use(gateway::Logging);
  router.RegisterControllers(health);
  gateway::HttpServer server(gateway::Cors({}, router.AsHandler()), {});
  Must(server.Start());
  Probe(state, server.port());
}
// The work happens on the server's side of the socket, so wall time counts; the CPU time of the
// probing thread would miss it.
BENCHMARK(BM_HealthThroughTheGateway)->UseRealTime();

// The same two queries and the same body, straight on Beast, a thread per connection.
void BM_HealthOnBareBeast(benchmark::State& state) {
  Database db;
  net::io_context io;
  // Port 0 lets the system choose a free port. The acceptor is already listening once constructed,
  // so a client that connects before the thread reaches accept simply queues.
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread serve([&] {
    net::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    // Turns off Nagle's algorithm, which could hold a small response back until earlier data is
    // acknowledged.
    socket.set_option(net::ip::tcp::no_delay(true));
    // Lives across requests because a read may take in bytes past the end of one message, and the
    // next read needs them.
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      // The normal way out: when Probe drops its connection the read fails and the thread ends.
      if (ec) return;
      const auto one = db.pool->QueryRow<std::int64_t>({}, "SELECT 1");
      const auto status = db.pool->QueryRow<std::string>(
          {}, "SELECT status FROM gateway_channels ORDER BY updated_at DESC LIMIT 1");
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      // Doubled braces print as single ones. A failed status query and an empty table both give
      // NONE; a failed SELECT 1 only turns the db gate to false.
      response.body() = fmt::format(
          R"({{"status":"ok","components":{{"channel":{{"status":"up","gate":false,"detail":"{}"}},)"
          R"("db":{{"status":"up","gate":{}}}}}}})"
          "\n",
          status && *status ? **status : "NONE", one ? "true" : "false");
      // Sets Content-Length from the body, so it must follow the body's assignment; on a
      // connection that stays open the client needs it to find the end.
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec) return;
    }
  });
  Probe(state, port);
  // Needed before the locals go: the thread uses db, io and acceptor by reference, and destroying
  // a joinable thread ends the program.
  serve.join();
}
BENCHMARK(BM_HealthOnBareBeast)->UseRealTime();

void BM_IdleMemory(benchmark::State& state) {
  const test::TempDir dir;
  const std::uint16_t port = test::FreePort();
  std::vector<std::string> texts = {"OSTREL_DATA_DIR=" + dir.path(),
                                    "CHANNEL_PORT=" + std::to_string(port)};
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry = *each;
    // Inherited settings with these prefixes are dropped, so the caller's shell can neither
    // configure the measured gateway nor clash with the two entries above.
    if (!entry.starts_with("OSTREL_") && !entry.starts_with("CHANNEL_")) texts.emplace_back(entry);
  }
  // Filled only once texts is complete: it holds pointers into those strings, and a later
  // reallocation could leave them dangling. The list ends with a null pointer, as posix_spawn
  // expects.
  std::vector<char*> envp;
  envp.reserve(texts.size() + 1);
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const std::string program = std::string(OSTREL_BIN_DIR) + "/ostrel-gateway";
  std::vector<char> path(program.begin(), program.end());
  path.push_back('\0');
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.data(), &quiet, nullptr, argv, envp.data()) != 0) {
    state.SkipWithError("cannot start ostrel-gateway");
    return;
  }
  posix_spawn_file_actions_destroy(&quiet);
  // Until the child listens the exchange fails, which counts as not yet, and the probe is tried
  // again.
  const bool up = test::Eventually([&] {
    auto answer = test::Exchange(port, kProbe);
    return answer && answer->status == 200;
  });
  std::this_thread::sleep_for(200ms);  // Lets start-up garbage settle; this is not a timing.
  double mib = 0;
  // The library expects the loop to run, so the reading sits inside it. The figure that matters is
  // the MiB counter, not the time.
  for (auto _ : state) mib = test::ResidentMiB(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Reported only after the child has been stopped and reaped, so a gateway that never answered is
  // not left running.
  if (!up) state.SkipWithError("ostrel-gateway did not answer");
  state.counters["MiB"] = mib;
}
BENCHMARK(BM_IdleMemory)->Iterations(1);

}  // namespace
}  // namespace ostrel
