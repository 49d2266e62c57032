// Starts ostrel-gateway as a process, as the desktop shell does, and stops it every way it can be
// stopped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/sql/pool.h"
#include "base/text.h"
#include "testing/support/assertions.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/temp_dir.h"

namespace ostrel {
namespace {

using test::Must;
using ::testing::HasSubstr;

// A started gateway with its output on a pipe.
class GatewayProcess : public test::ChildProcess {
 public:
  explicit GatewayProcess(const std::map<std::string, std::string>& env)
      : ChildProcess(OSTREL_GATEWAY_PROGRAM, {}, env) {}
};

class GatewayProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return test::GatewayEnv(dir_.path(), port_); }

  Result<test::RawResponse> Get(std::string_view path) const {
    return test::Exchange(port_, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path));
  }

  test::TempDir dir_;
  std::uint16_t port_ = test::FreePort();
};

TEST_F(GatewayProcessTest, ServesUntilSigtermAndThenStopsInOrder) {
  GatewayProcess gateway(Env());
  ASSERT_TRUE(gateway.Logs("http server started"));
  ASSERT_OK_AND_ASSIGN(const test::RawResponse health, Get("/api/health"));
  EXPECT_EQ(health.status, 200);
  ASSERT_OK_AND_ASSIGN(const test::RawResponse document, Get("/api/openapi.json"));
  EXPECT_THAT(document.body, HasSubstr("\"openapi\": \"3.0.3\""));

  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  EXPECT_EQ(gateway.Wait(), 0);
  const std::string& log = gateway.log();
  std::size_t at = 0;
  for (const std::string_view line : {"http server shutting down", "disconnecting all instances...",
                                      "sqlite outbox dispatcher stopped", "mediators stopped",
                                      "tamsel store closing", "sqlite store closing"}) {
    const std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in order in\n" << log;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ostrel.db.lock"));
}

TEST_F(GatewayProcessTest, EveryAnswerCarriesTheCorsHeaders) {
  auto env = Env();
  env["CHANNEL_ALLOWED_ORIGINS"] = "app://localhost, http://localhost:5173";
  GatewayProcess gateway(env);
  ASSERT_TRUE(gateway.Logs("http server started"));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, ""},
      {"GET", "/api/unknown", 404, "404 page not found\n"},
      {"POST", "/api/health", 405, "Method Not Allowed\n"},
      {"OPTIONS", "/api/anything", 204, ""},
  };
  for (const Case& each : cases) {
    ASSERT_OK_AND_ASSIGN(
        const test::RawResponse response,
        test::Exchange(port_,
                       fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n"
                                   "Origin: http://localhost:5173\r\nContent-Length: 0\r\n\r\n",
                                   each.method, each.path)));
    EXPECT_EQ(response.status, each.status) << each.path;
    if (!each.body.empty()) {
      EXPECT_EQ(response.body, each.body);
    }
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(response.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(response.Header("Access-Control-Max-Age"), "86400");
  }
  EXPECT_FALSE(gateway.log().contains("request method=")) << "public routes are not logged";
}

TEST_F(GatewayProcessTest, AGlobalKeyGuardsEveryRouteButTheHealthAndTheDocuments) {
  auto env = Env();
  env["CHANNEL_GLOBAL_API_KEY"] = "s3cret";
  GatewayProcess gateway(env);
  ASSERT_TRUE(gateway.Logs("http server started"));
  // Every interface, now that a key guards it: the listen address has no host.
  EXPECT_THAT(gateway.log(), HasSubstr(fmt::format("addr=\x1b[0m:{}\n", port_)));
  ASSERT_OK_AND_ASSIGN(const test::RawResponse refused, Get("/api/events"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"code\":\"UNAUTHORIZED\",\"message\":\"apikey header is required\"}\n");
  for (const std::string_view open : {"/api/health", "/api/docs", "/api/openapi.json"}) {
    ASSERT_OK_AND_ASSIGN(const test::RawResponse answer, Get(open));
    EXPECT_EQ(answer.status, 200) << open;
  }
  // Reached under names other than loopback's, as it now may be; other sites' pages stay out.
  ASSERT_OK_AND_ASSIGN(
      const test::RawResponse by_name,
      test::Exchange(port_,
                     "GET /api/channel/channels HTTP/1.1\r\nHost: gateway.lan:3032\r\n"
                     "apikey: s3cret\r\nX-Owner-Id: 11111111-1111-4111-8111-111111111111"
                     "\r\n\r\n"));
  EXPECT_EQ(by_name.status, 200) << by_name.body;
  ASSERT_OK_AND_ASSIGN(
      const test::RawResponse from_a_page,
      test::Exchange(port_,
                     "GET /api/channel/channels HTTP/1.1\r\nHost: gateway.lan:3032\r\n"
                     "Origin: https://evil.example\r\napikey: s3cret\r\n\r\n"));
  EXPECT_EQ(from_a_page.status, 403) << from_a_page.body;
}

// "required" on a list asks for the key: an empty array passes it (and fails "min"), an absent key
// or null fails it, also inside list items. Nothing is looked up before the rules hold.
TEST_F(GatewayProcessTest, AListThatIsRequiredMustBeInTheBody) {
  GatewayProcess gateway(Env());
  ASSERT_TRUE(gateway.Logs("http server started"));
  const std::string channel = R"("channelId":"0b6e2a5c-0000-4000-8000-000000000000")";
  const struct {
    std::string path, body;
    int status;
    std::string_view failure;  // the "field" and "tag" of the first detail
  } cases[] = {
      {"check-number", "{" + channel + "}", 400, R"("field":"Identifiers","tag":"required")"},
      {"check-number", "{" + channel + R"(,"identifiers":null})", 400,
       R"("field":"Identifiers","tag":"required")"},
      {"check-number", "{" + channel + R"(,"identifiers":[]})", 400,
       R"("field":"Identifiers","tag":"min","value":"1")"},
      {"check-number", "{" + channel + R"(,"identifiers":["4915550001"]})", 404, ""},
      {"list",
       "{" + channel +
           R"(,"remoteId":"1","title":"t","description":"d","buttonText":"b","sections":[{"title":"s"}]})",
       400, R"("field":"Rows","tag":"required")"},
      {"list",
       "{" + channel +
           R"(,"remoteId":"1","title":"t","description":"d","buttonText":"b","sections":[{"title":"s","rows":[]}]})",
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_OK_AND_ASSIGN(
        const test::RawResponse answer,
        test::Exchange(
            port_,
            fmt::format(
                "POST /api/messaging/messages/{} HTTP/1.1\r\nHost: "
                "localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                c.path, c.body.size(), c.body)));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_THAT(answer.body, HasSubstr(R"({"code":"VALIDATION_FAILED","message":"validation )"
                                         R"(failed","details":[{)" +
                                         std::string(c.failure)));
    } else {
      EXPECT_THAT(answer.body, HasSubstr("INTEGRATION_NOT_FOUND"));
    }
  }
}

// A domain event stored by another writer of the shared database goes through the outbox and the
// channel context's handlers, whose integration event reaches the stream first and the domain
// event after it; an event that is not streamed does not.
TEST_F(GatewayProcessTest, StoredDomainEventsReachTheEventStream) {
  GatewayProcess gateway(Env());
  ASSERT_TRUE(gateway.Logs("http server started"));
  ASSERT_OK_AND_ASSIGN(test::RawConnection stream, test::RawConnection::Open(port_));
  ASSERT_OK(stream.Send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_OK(stream.ReadUntil(": connected\n\n"));

  ASSERT_OK_AND_ASSIGN(auto db, sql::Pool::Open({}, {{.path = dir_ / "ostrel.db"}}));
  const auto store = [&](std::string_view id, std::string_view name, std::string_view payload) {
    const std::string envelope = fmt::format(
        R"({{"id":"{}","entityId":"11111111-2222-4333-8444-555555555555","ownerId":"o",)"
        R"("time":"2025-03-04T05:06:07Z","name":"{}","payload":{}}})",
        id, name, payload);
    return db->Exec({},
                    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, "
                    "source, created_at) VALUES (?1, ?2, ?3, 'o', ?4, 'gateway', 1)",
                    id, name, "11111111-2222-4333-8444-555555555555", envelope);
  };
  ASSERT_OK(store("aaaaaaaa-0000-4000-8000-000000000001", "channel.remote_pinned",
                  R"({"channelId":"11111111-2222-4333-8444-555555555555","remoteId":"r",)"
                  R"("at":"2025-03-04T05:06:07Z","ownerId":"o"})"));
  ASSERT_OK(store("aaaaaaaa-0000-4000-8000-000000000002", "channel.presence_updated",
                  R"({"channelId":"11111111-2222-4333-8444-555555555555","remoteId":"r",)"
                  R"("unavailable":true,"observedAt":"2025-03-04T05:06:07Z","ownerId":"o"})"));
  ASSERT_OK_AND_ASSIGN(const std::string frames,
                       stream.ReadUntil("\"id\":\"aaaaaaaa-0000-4000-8000-000000000002\""));
  const std::size_t integration = frames.find("\"name\":\"integration.channel.presence_updated\"");
  EXPECT_NE(integration, std::string::npos) << frames;
  EXPECT_LT(integration, frames.find("\"id\":\"aaaaaaaa-0000-4000-8000-000000000002\""));
  EXPECT_THAT(frames, ::testing::Not(HasSubstr("remote_pinned")));
}

TEST_F(GatewayProcessTest, OpenStreamsNeitherBlockOtherRequestsNorTheStop) {
  GatewayProcess gateway(Env());
  ASSERT_TRUE(gateway.Logs("http server started"));
  std::vector<test::RawConnection> streams;
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK_AND_ASSIGN(test::RawConnection stream, test::RawConnection::Open(port_));
    ASSERT_OK(stream.Send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_OK(stream.ReadUntil(": connected\n\n"));
    streams.push_back(std::move(stream));
  }
  ASSERT_OK_AND_ASSIGN(const test::RawResponse health, Get("/api/health"));
  EXPECT_EQ(health.status, 200);

  const Stopwatch watch;
  ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_LT(watch.Elapsed(), 3s);  // The desktop shell kills at 3 s.
}

TEST_F(GatewayProcessTest, ATakenPortOrABadSettingExitsOneWithItsMessage) {
  {
    GatewayProcess first(Env());
    ASSERT_TRUE(first.Logs("http server started"));
    GatewayProcess same_directory(Env());
    EXPECT_EQ(same_directory.Wait(), 1);
    EXPECT_THAT(same_directory.log(), HasSubstr("is already held by a running process"));

    const test::TempDir elsewhere;
    auto env = Env();
    env["OSTREL_DATA_DIR"] = elsewhere.path();
    GatewayProcess same_port(env);
    EXPECT_EQ(same_port.Wait(), 1);
    EXPECT_THAT(same_port.log(), HasSubstr("http server error"));
    EXPECT_THAT(same_port.log(), HasSubstr("already in use"));
    EXPECT_THAT(same_port.log(), HasSubstr("sqlite store closing"));  // rolled back
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "ostrel.db.lock"));
  }
  auto env = Env();
  env["ENVIRONMENT"] = "production";
  GatewayProcess misconfigured(env);
  EXPECT_EQ(misconfigured.Wait(), 1);
  EXPECT_THAT(misconfigured.log(), HasSubstr("Environment"));
}

// A killed gateway leaves its lock file behind, and by the next start its identifier may name
// another program, as identifiers come round again on a busy machine: the file names this test's
// own process. The next gateway starts all the same, and a second one beside it is still refused.
TEST_F(GatewayProcessTest, ALockFileLeftByAKilledGatewayNamingAnotherLiveProcessIsTakenOver) {
  const std::filesystem::path lock = dir_ / "ostrel.db.lock";
  {
    GatewayProcess killed(Env());
    ASSERT_TRUE(killed.Logs("http server started"));
    killed.Kill();
  }
  ASSERT_TRUE(std::filesystem::exists(lock));
  ASSERT_OK(WriteFile(lock.string(), fmt::format("{}", getpid())));

  GatewayProcess next(Env());
  ASSERT_TRUE(next.Logs("http server started")) << next.log();
  EXPECT_EQ(Must(ReadFile(lock.string())), fmt::format("{}", next.pid()));
  GatewayProcess beside(Env());
  EXPECT_EQ(beside.Wait(), 1);
  EXPECT_THAT(beside.log(),
              HasSubstr(fmt::format("is already held by a running process (pid {})", next.pid())));
  ASSERT_OK_AND_ASSIGN(const test::RawResponse health, Get("/api/health"));
  EXPECT_EQ(health.status, 200);
  ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// The program takes no arguments: "--help" or any other is refused with a line that says so, and
// nothing is started, listened on or written.
TEST_F(GatewayProcessTest, AnyArgumentIsRefusedAndNothingStarts) {
  for (const std::string argument : {"--help", "-h", "serve"}) {
    test::ChildProcess gateway(OSTREL_GATEWAY_PROGRAM, {argument}, Env());
    EXPECT_EQ(gateway.Wait(), 1) << argument;
    EXPECT_EQ(gateway.log(),
              fmt::format("ostrel-gateway takes no arguments (got \"{}\"); it reads its settings "
                          "from the environment and the .env files\n",
                          argument));
    EXPECT_FALSE(test::RawConnection::Open(port_)) << argument;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << argument;
  }
}

#if defined(__linux__)
// A SIGTERM at any moment of the start, 0 to 38 ms after the gateway's own code began (which
// catches the signal first of all): while it opens and migrates a fresh database, while it opens
// one migrated already, and while its hooks start. Each ends with exit 0 and leaves no lock file.
TEST_F(GatewayProcessTest, ASigtermAtAnyMomentOfTheStartEndsItCleanly) {
  // Whether `pid` catches SIGTERM by now, as its status lists it.
  const auto catches_sigterm = [](pid_t pid) {
    const Result<std::string> status = ReadFile(fmt::format("/proc/{}/status", pid));
    if (!status) return false;
    const std::size_t at = status->find("SigCgt:");
    if (at == std::string::npos) return false;
    const std::string mask(Trim(status->substr(at + 7, status->find('\n', at) - at - 7)));
    return (std::stoull(mask, nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
  };
  for (const bool first_start : {true, false}) {
    SCOPED_TRACE(first_start ? "first start" : "later start");
    std::map<int, int> exits;  // exit status -> tries
    for (int i = 0; i < 20; ++i) {
      const test::TempDir dir;
      if (!first_start) {
        GatewayProcess migrated(test::GatewayEnv(dir.path(), port_));
        ASSERT_TRUE(migrated.Logs("http server started")) << migrated.log();
        ASSERT_EQ(::kill(migrated.pid(), SIGTERM), 0);
        ASSERT_EQ(migrated.Wait(), 0);
      }
      GatewayProcess gateway(test::GatewayEnv(dir.path(), port_));
      const auto spawned = std::chrono::steady_clock::now();
      while (!catches_sigterm(gateway.pid())) {
        ASSERT_LT(std::chrono::steady_clock::now() - spawned, 5s) << gateway.log();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      ASSERT_EQ(::kill(gateway.pid(), SIGTERM), 0);
      const std::optional<int> exit = gateway.Wait();
      ++exits[exit.value_or(-1)];
      EXPECT_EQ(exit, 0) << "SIGTERM " << 2 * i << " ms in\n" << gateway.log();
      EXPECT_FALSE(std::filesystem::exists(dir / "ostrel.db.lock")) << 2 * i << " ms in";
    }
    for (const auto& [status, tries] : exits) std::printf("exit %d: %d of 20\n", status, tries);
  }
}
#endif

#if defined(__linux__)
// The gateway's parent dies; as this test is the subreaper, the gateway becomes its child and can
// be waited for. Its standard error leads to a pipe whose reader has gone, as the shell's would.
TEST_F(GatewayProcessTest, StopsCleanlyWhenItsParentIsGone) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe(ready.data()), 0);
  const pid_t shell = ::fork();
  if (shell == 0) {
    auto env = Env();
    env["OSTREL_PARENT_PID"] = std::to_string(::getpid());
    GatewayProcess gateway(env);
    const std::string pid = std::to_string(gateway.pid()) + "\n";
    const bool started = gateway.Logs("parent watchdog armed");
    (void)!::write(ready[1], pid.data(), started ? pid.size() : 0);
    ::pause();
    std::_Exit(0);
  }
  ::close(ready[1]);
  std::array<char, 32> text{};
  ASSERT_GT(::read(ready[0], text.data(), text.size()), 0);
  const pid_t gateway = *ParseInt<pid_t>(Trim(text.data()));

  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  int status = 0;
  ASSERT_TRUE(test::Eventually([&] { return ::waitpid(gateway, &status, WNOHANG) == gateway; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(test::RawConnection::Open(port_));
}
#endif

}  // namespace
}  // namespace ostrel
