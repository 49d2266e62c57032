/*
 * Drives HealthClient and Probe over HTTP against a test server that gives canned replies, so that
 * paths, headers, decoding and the sorting of failures are tested together. A test sets the fake's
 * reply, makes a call, and then looks at the answer or at the last request the fake saw. Further
 * tests cover a port with no server, a server that stays silent, and the builder with a URL left
 * out.
 */
#include "desktop/sidecars/health_client.h"

#include <gtest/gtest.h>

#include "desktop/sidecars/probe.h"
#include "testing/support/assertions.h"
#include "testing/support/free_port.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"

namespace ostrel::sidecars {
namespace {

using test::HttpReply;
using test::HttpRequestSeen;
using test::HttpTestServer;

constexpr std::string_view kGatewayOk =
    R"({"status":"ok","components":{"db":{"status":"up","gate":true,"detail":"open"}}})";
constexpr std::string_view kDaemonOk =
    R"({"status":"ok","components":{"db":{"status":"up","gate":true}}})";

// A sidecar that answers every request with one reply, and remembers the last request.
struct FakeSidecar {
  HttpReply reply;
  HttpRequestSeen last;
  std::mutex mutex;
  // Declared last, because its handler uses the members above: they exist before the server starts
  // and outlive it. The handler holds `this`, so a FakeSidecar has to stay where it was made.
  std::unique_ptr<HttpTestServer> server =
      test::Must(HttpTestServer::Start([this](const HttpRequestSeen& request) {
        const std::lock_guard lock(mutex);
        last = request;
        return reply;
      }));
};

TEST(HealthClientTest, AsksEachSidecarOnItsPathWithItsVersion) {
  FakeSidecar sidecar;
  sidecar.reply = {.body = std::string(kGatewayOk)};
  // One server plays both sidecars; only the base URLs differ. "/api" plus "/health" gives the
  // gateway's target, and the bare address plus "/v1/health" the daemon's.
  const HealthClient client(http::Client({.default_headers = {{"x-owner-id", "local"}}}),
                            sidecar.server->Url("/api"), sidecar.server->Url());

  ASSERT_OK_AND_ASSIGN(const auto gateway, client.GatewayHealth({}));
  EXPECT_EQ(sidecar.last.target, "/api/health");
  EXPECT_EQ(*sidecar.last.Header("api-version"), "1.0.0");
  EXPECT_EQ(*sidecar.last.Header("accept"), "application/json");
  EXPECT_EQ(*sidecar.last.Header("x-owner-id"), "local");
  EXPECT_EQ(gateway.status, 200);
  EXPECT_EQ(gateway.document.components.at("db").detail, "open");

  sidecar.reply = {.body = std::string(kDaemonOk)};
  ASSERT_OK_AND_ASSIGN(const auto daemon, client.DaemonHealth({}));
  EXPECT_EQ(sidecar.last.target, "/v1/health");
  EXPECT_EQ(*sidecar.last.Header("api-version"), "v1");
  EXPECT_EQ(daemon.document.components.at("db").detail, std::nullopt);

  // The base URL is taken as it stands.
  const HealthClient slashed(http::Client(), sidecar.server->Url("/api/"),
                             sidecar.server->Url("/"));
  (void)slashed.DaemonHealth({});
  // "/" and "/v1/health" are joined without merging the slashes. Only the target matters here, so
  // the call's result is dropped.
  EXPECT_EQ(sidecar.last.target, "//v1/health");
}

TEST(HealthClientTest, TellsHealthyUnhealthyAndUnreachable) {
  using enum SidecarService;
  struct Case {
    SidecarService service;
    int status;
    std::string_view body;
    std::string outcome;
  };
  // The outcome turns on the status and on what decodes, not on the document's own "status". A
  // gateway 503 with a health document lacks "code" and "message", so it carries no status and
  // reads as unreachable, while the daemon's 503 is an unexpected status and keeps its number
  // whatever the body. An extra key passes for the gateway but fails the daemon's strict decoder.
  const Case cases[] = {
      {kGateway, 200, kGatewayOk, "Healthy"},
      {kGateway, 200, R"({"status":"not_ready","components":{},"extra":[1]})", "Healthy"},
      {kGateway, 503, R"({"status":"not_ready","components":{}})", "Unreachable"},  // no "code"
      {kGateway, 500, R"({"code":"PANIC","message":"boom"})", "Unhealthy(500)"},
      {kGateway, 404, R"({"code":"X","message":"y","details":{"a":1}})", "Unhealthy(404)"},
      {kGateway, 204, "", "Unhealthy(204)"},
      {kGateway, 200, R"({"status":"ok"})", "Unreachable"},
      {kGateway, 200, R"({"status":"ok","components":{"db":{"status":"up","gate":"yes"}}})",
       "Unreachable"},
      {kGateway, 200, R"({"status":"ok","status":"ok","components":{}})", "Unreachable"},
      {kGateway, 200, R"({"status":"ok","components":{}} x)", "Unreachable"},
      {kDaemon, 200, kDaemonOk, "Healthy"},
      {kDaemon, 200, R"({"status":"not_ready","components":{}})", "Healthy"},
      {kDaemon, 503, kDaemonOk, "Unhealthy(503)"},
      {kDaemon, 200, R"({"status":"ok","components":{},"extra":1})", "Unreachable"},
      {kDaemon, 200, R"({"status":"degraded","components":{}})", "Unreachable"},
      {kDaemon, 200, R"({"status":"ok","components":{"db":{"status":"sideways","gate":true}}})",
       "Unreachable"},
      {kDaemon, 200, R"({"status":"ok","components":{"db":{"status":"up","gate":true,"x":0}}})",
       "Unreachable"},
  };
  FakeSidecar sidecar;
  const HealthClient client(http::Client(), sidecar.server->Url("/api"), sidecar.server->Url());
  for (const Case& c : cases) {
    sidecar.reply = {.status = c.status, .body = std::string(c.body)};
    EXPECT_EQ(ProbeOutcomeDebug(Probe(client, {}, c.service)), c.outcome)
        << ServiceName(c.service) << " " << c.status << " " << c.body;
  }

  // With nothing listening on the port the connection fails, so there is no status to carry.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}", test::FreePort());
  const HealthClient refused(http::Client(), nowhere, nowhere);
  EXPECT_EQ(ProbeOutcomeDebug(Probe(refused, {}, kGateway)), "Unreachable");
  // A base without a scheme fails as an invalid request, a kind apart from failed communication,
  // though neither carries a status.
  const HealthClient unparsable(http::Client(), "no scheme", "no scheme");
  const auto invalid = unparsable.DaemonHealth({});
  EXPECT_TRUE(test::FailsWith(invalid, kErrHealthInvalidRequest));
  EXPECT_EQ(HealthFailureStatus(invalid.error()), std::nullopt);
}

TEST(HealthClientTest, EndsAProbeWithItsContext) {
  const auto silent = test::Must(HttpTestServer::Start(
      [](const HttpRequestSeen&) { return HttpReply{.never_answer = true}; }));
  const HealthClient client(http::Client(), silent->Url("/api"), silent->Url());
  // The client has no time-out of its own, so this one of 20 ms is what ends the wait for a server
  // that never answers.
  EXPECT_EQ(ProbeOutcomeDebug(Probe(client, Context().WithTimeout(20ms), SidecarService::kGateway)),
            "Unreachable");
}

TEST(HealthClientTest, BuildsOnlyWithBothUrls) {
  EXPECT_EQ(test::ErrorText(HealthClientBuilder().daemon_url("d").Build()),
            R"(MissingUrl("gateway_client"))");
  EXPECT_EQ(test::ErrorText(HealthClientBuilder().gateway_url("g").Build()),
            R"(MissingUrl("daemon_client"))");
  EXPECT_EQ(test::ErrorText(HealthClientBuilder().Build()), R"(MissingUrl("gateway_client"))");
  // Build checks only that both URLs were given. "g" and "d" pass here, and an unusable URL shows
  // up at the first call, as "no scheme" does above.
  ASSERT_OK_AND_ASSIGN(const HealthClient client,
                       HealthClientBuilder().gateway_url("g").daemon_url("d").Build());
  EXPECT_EQ(client.gateway_url(), "g");
}

}  // namespace
}  // namespace ostrel::sidecars
