// The real gateway beside the sandbox, asked by what reaches its port: the daemon, the shell's
// health probe, the console's pages, and a page elsewhere in the user's browser. That page can
// post a text/plain body anywhere without asking first, and can have its own name resolve to
// 127.0.0.1; neither gets anything done. The others are served as they always were.

#include <gtest/gtest.h>

#include <string>

#include "base/json/value.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

constexpr std::string_view kDevelopmentOrigin = "http://localhost:5173";

class BrowserRequestsProcessTest : public test::GatewayWithSandbox {
 protected:
  // As the shell starts it: the web view's origin and the development server's.
  void BeforeGatewayStarts() override {
    env_["CHANNEL_ALLOWED_ORIGINS"] = fmt::format("app://localhost,{}", kDevelopmentOrigin);
  }

  // One request with the given header lines (each ending in CRLF) and body.
  test::RawResponse Raw(std::string_view method, std::string_view path, std::string_view headers,
                        std::string_view body = "") const {
    return Must(test::Exchange(
        gateway_port_, fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", method, path,
                                   headers, body.size(), body)));
  }

  std::string Host() const { return fmt::format("localhost:{}", gateway_port_); }
};

TEST_F(BrowserRequestsProcessTest, APageElsewhereGetsNothingDone) {
  const std::string channel = LinkChannel("phone");
  const std::string text = fmt::format(
      R"({{"channelId":"{}","remoteId":"{}","text":"from a page"}})", channel, kContact);
  const std::string rebound = fmt::format("attacker.rebind.example:{}", gateway_port_);
  struct Case {
    std::string method, path, headers, body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      // A form or fetch() of another site: no preflight for text/plain.
      {"POST", "/api/messaging/messages/text",
       fmt::format("Host: {}\r\nOrigin: https://evil.example\r\nContent-Type: text/plain\r\n",
                   Host()),
       text, 403, "FORBIDDEN", R"(request refused: origin "https://evil.example" is not allowed)"},
      {"POST", "/api/messaging/messages/text",
       fmt::format(
           "Host: {}\r\nOrigin: null\r\nContent-Type: application/x-www-form-urlencoded\r\n",
           Host()),
       text, 403, "FORBIDDEN", R"(request refused: origin "null" is not allowed)"},
      // Whatever sends it, a body not declared JSON is not read as JSON.
      {"POST", "/api/messaging/messages/text",
       fmt::format("Host: {}\r\nContent-Type: text/plain\r\n", Host()), text, 400, "BAD_REQUEST",
       R"(invalid request body: Content-Type "text/plain" is not application/json)"},
      // A page whose name resolves to 127.0.0.1: same origin to the browser, so it may read.
      {"GET", "/api/channel/channels", fmt::format("Host: {}\r\n", rebound), "", 403, "FORBIDDEN",
       fmt::format(R"(request refused: host "{}" is not this machine's loopback address)",
                   rebound)},
      {"GET", "/api/events", fmt::format("Host: {}\r\nOrigin: http://{}\r\n", rebound, rebound), "",
       403, "FORBIDDEN",
       fmt::format(R"(request refused: host "{}" is not this machine's loopback address)",
                   rebound)},
      {"POST", "/api/messaging/messages/text",
       fmt::format("Host: {}\r\nContent-Type: application/json\r\n", rebound), text, 403,
       "FORBIDDEN",
       fmt::format(R"(request refused: host "{}" is not this machine's loopback address)",
                   rebound)},
      {"GET", "/api/events", fmt::format("Host: {}\r\nOrigin: https://evil.example\r\n", Host()),
       "", 403, "FORBIDDEN", R"(request refused: origin "https://evil.example" is not allowed)"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.method + " " + each.path + " " + each.headers);
    const test::RawResponse answer = Raw(each.method, each.path, each.headers, each.body);
    EXPECT_EQ(answer.status, each.status) << answer.body;
    EXPECT_EQ(test::StringField(answer, "code"), each.code) << answer.body;
    EXPECT_EQ(test::StringField(answer, "message"), each.message);
    EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "");
  }
  // The preflight that a page must pass for anything else is answered, and admits no one.
  const test::RawResponse preflight = Raw("OPTIONS", "/api/messaging/messages/text",
                                          fmt::format("Host: {}\r\nOrigin: https://evil.example\r\n"
                                                      "Access-Control-Request-Method: POST\r\n",
                                                      Host()));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "");

  // Nothing was sent: a text sent after all of them is the first and only one to arrive.
  const std::string only = SendsAndIsRead(channel, "the only one");
  EXPECT_EQ(Received(kContact), 1u);
  EXPECT_EQ(Received(kAccount), 1u);
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(only) == 1; }));
  EXPECT_NE(gateway_->log().find("request refused"), std::string::npos);
}

// The stand-in daemon relays the console's calls to the gateway under "localhost" and follows its
// event stream; the shell probes its health under 127.0.0.1; the web view and the
// development server call it from their own origins, the documentation page from its own.
TEST_F(BrowserRequestsProcessTest, TheDaemonTheShellAndTheConsolesPagesAreServed) {
  const std::uint16_t daemon_port = test::FreePort();
  test::ChildProcess daemon(
      "/usr/bin/env", {"node", OSTREL_STAND_IN_DAEMON},
      {{"API_PORT", std::to_string(daemon_port)},
       {"API_GATEWAY_URL", fmt::format("http://localhost:{}", gateway_port_)}});
  ASSERT_TRUE(daemon.Logs("stand-in daemon listening")) << daemon.log();
  const auto relay = [&](std::string_view method, std::string_view path, std::string_view body) {
    return Must(
        test::CallApi(daemon_port, method, fmt::format("/v1/external/channel/{}", path), body));
  };

  // The daemon's own flow: create, connect, link, send, and its stream of events.
  const test::RawResponse created =
      relay("POST", "channel/channels/whatsapp", R"({"name":"through the daemon"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string channel = test::StringField(created, "id");
  const test::RawResponse connected =
      relay("POST", fmt::format("channel/channels/{}/connect", channel), "");
  ASSERT_EQ(connected.status, 200) << connected.body;
  ASSERT_EQ(
      Must(test::CallApi(sandbox_port_, "POST", "/scan",
                         fmt::format(R"({{"code":"{}"}})", test::StringField(connected, "qrCode"))))
          .status,
      200);
  ASSERT_TRUE(test::Eventually([&] {
    return test::StringField(relay("GET", "channel/channels/" + channel, ""), "status") ==
           "CONNECTED";
  }));
  const test::RawResponse sent =
      relay("POST", "messaging/messages/text",
            fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"via the daemon"}})", channel,
                        kContact));
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(sent, "messageId")).status, 200);
  EXPECT_TRUE(test::Eventually([&] {
    const test::RawResponse streams = Must(test::CallApi(daemon_port, "GET", "/_control/streams"));
    return streams.body.find(R"("gateway":true)") != std::string::npos;
  })) << Must(test::CallApi(daemon_port, "GET", "/_control/streams")).body;

  // The shell's health probe, as its client sends it (sidecars_process_test boots this gateway
  // with the shell's own supervisor, which waits for the probe's answer).
  const test::RawResponse health =
      Raw("GET", "/api/health",
          fmt::format("Host: 127.0.0.1:{}\r\napi-version: 1.0.0\r\nx-owner-id: local\r\n"
                      "Accept: application/json\r\n",
                      gateway_port_));
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(test::StringField(health, "status"), "ok");

  // The pages of the allowed origins, and the documentation page's own calls.
  for (const std::string& origin :
       {std::string(kDevelopmentOrigin), std::string("app://localhost")}) {
    const test::RawResponse page_sent = Raw(
        "POST", "/api/messaging/messages/text",
        fmt::format("Host: {}\r\nOrigin: {}\r\nContent-Type: application/json\r\n", Host(), origin),
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"from {}"}})", channel, kContact,
                    origin));
    ASSERT_EQ(page_sent.status, 201) << origin << ": " << page_sent.body;
    EXPECT_EQ(page_sent.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(InboxOnceRead(test::StringField(page_sent, "messageId")).status, 200);
  }
  const std::string own_host = fmt::format("127.0.0.1:{}", gateway_port_);
  EXPECT_EQ(Raw("GET", "/api/docs", fmt::format("Host: {}\r\n", own_host)).status, 200);
  const test::RawResponse listed =
      Raw("GET", "/api/channel/channels",
          fmt::format("Host: {}\r\nOrigin: http://{}\r\nX-Owner-Id: {}\r\n", own_host, own_host,
                      test::kQuickStartOwner));
  EXPECT_EQ(listed.status, 200) << listed.body;
}

}  // namespace
}  // namespace ostrel
