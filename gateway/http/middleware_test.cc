/*
 * Runs the middlewares against recording writers and checks what a client would receive and what
 * the log holds. Each test wraps a small handler, passes it a hand-built request and reads status,
 * headers and body back from the writer. The inner handlers answer with telling statuses, throw or
 * count their calls, so a test can tell whether a request got past the layer. Log captures live
 * for a whole test, so their text grows with each request served.
 */
#include "gateway/http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

using ::testing::HasSubstr;

void Throws(Request&, ResponseWriter&) { throw std::runtime_error("kaput"); }

TEST(RecoveryTest, AnswersPanicUnlessTheAnswerHasBegun) {
  test::LogCapture log;
  Request request{.method = "POST", .path = "/api/x"};
  RecordingResponseWriter writer;
  // This header is set before the handler throws, to show that the panic answer replaces it: a
  // JSON body must not go out labelled as an event stream.
  writer.headers().Set("Content-Type", "text/event-stream");
  Recovery(Throws)(request, writer);
  EXPECT_EQ(writer.status(), 500);
  EXPECT_EQ(writer.body(), "{\"code\":\"PANIC\",\"message\":\"internal server error\"}\n");
  EXPECT_EQ(writer.headers().Get("Content-Type"), "application/json");
  EXPECT_TRUE(log.Contains("panic recovered panic=kaput path=/api/x method=POST"));

  RecordingResponseWriter streaming;
  Recovery([](Request&, ResponseWriter& w) {
    (void)w.Write(": connected\n\n");
    (void)w.Flush();
    // By now the bytes have been written and flushed, so a 500 can no longer be sent. The writer
    // must end up aborted, with the body exactly as it was before the throw and no PANIC text
    // added to it.
    throw std::runtime_error("late");
  })(request, streaming);
  EXPECT_TRUE(streaming.aborted());
  EXPECT_EQ(streaming.body(), ": connected\n\n");
}

TEST(LoggingTest, LogsTheStatusOfEveryAnswerButNotOfAPanic) {
  test::LogCapture log;
  // The path holds an escape on purpose: the log line is expected to show it decoded, as "/api/a
  // b".
  Request request{.method = "GET", .path = "/api/a%20b"};
  RecordingResponseWriter plain;
  // This handler never calls WriteHeader, so the 200 expected in the log is the status implied by
  // the first write.
  Logging([](Request&, ResponseWriter& w) { (void)w.Write("x"); })(request, plain);
  RecordingResponseWriter unavailable;
  Logging([](Request&, ResponseWriter& w) { w.WriteHeader(503); })(request, unavailable);
  EXPECT_THAT(log.Text(), HasSubstr("request method=GET path=/api/a b status=200 duration="));
  EXPECT_THAT(log.Text(), HasSubstr("status=503"));

  // A panic leaves Logging without its line: the recovery's answer comes after it.
  const auto request_lines = [&] {
    // The text is fetched anew on each call, so one lambda can count the lines before and after
    // the panic.
    const std::string text = log.Text();
    int count = 0;
    for (std::size_t at = text.find("request method="); at != std::string::npos;
         at = text.find("request method=", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(request_lines(), 2);
  RecordingResponseWriter panicked;
  // Recovery stands outside Logging, so the exception unwinds through Logging first and the 500 is
  // written only afterwards. The count must therefore stay at two although the client did get an
  // answer.
  Recovery(Logging(Throws))(request, panicked);
  EXPECT_EQ(panicked.status(), 500);
  EXPECT_EQ(request_lines(), 2) << log.Text();
}

TEST(CorsTest, SetsItsHeadersEverywhereAndAnswersEveryOptions) {
  // The inner handler's 418 marks the requests that reached it. A 204 on an OPTIONS row shows that
  // the layer answered by itself, even for an origin that is not in the list.
  const Handler handler = Cors({"app://localhost", "http://localhost:5173"},
                               [](Request&, ResponseWriter& w) { w.WriteHeader(418); });
  struct Case {
    std::string method, origin;
    int status;
    std::string allowed_origin;
  };
  const Case cases[] = {
      {"GET", "app://localhost", 418, "app://localhost"},
      {"GET", "APP://localhost", 418, ""},
      {"GET", "http://localhost:5173/", 418, ""},
      {"GET", "", 418, ""},
      {"OPTIONS", "http://localhost:5173", 204, "http://localhost:5173"},
      {"OPTIONS", "http://evil.example", 204, ""},
  };
  // Allowed origins are compared as exact text, so a different case or a trailing slash leaves the
  // allowed origin empty. The request itself still runs: this layer only withholds the header,
  // while refusing is the work of RefuseBrowserRequests.
  for (const Case& each : cases) {
    Request request{.method = each.method};
    if (!each.origin.empty()) request.headers.Set("Origin", each.origin);
    RecordingResponseWriter writer;
    handler(request, writer);
    EXPECT_EQ(writer.status(), each.status) << each.method << " " << each.origin;
    EXPECT_EQ(writer.headers().Get("Access-Control-Allow-Origin"), each.allowed_origin)
        << each.origin;
    EXPECT_EQ(writer.headers().Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(writer.headers().Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(writer.headers().Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(writer.headers().Get("Access-Control-Max-Age"), "86400");
    EXPECT_FALSE(writer.headers().Has("Vary"));
  }
}

TEST(IsLoopbackHostTest, KnowsThisMachinesNamesAndAddresses) {
  for (const std::string_view host :
       {"localhost", "localhost:3032", "LocalHost:1", "localhost.:3032", "127.0.0.1",
        "127.0.0.1:3032", "127.1.2.3:80", "[::1]", "[::1]:3032", "[0:0:0:0:0:0:0:1]:3032"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const std::string_view host :
       {"", "attacker.rebind.example", "attacker.rebind.example:3032", "localhost.evil.example",
        "evil.localhost", "127.0.0.1.evil.example", "128.0.0.1", "0x7f.0.0.1", "2130706433",
        "10.0.0.1:3032", "[::2]:3032", "[::1", "localhost:", "localhost:30a2", "localhost:3032:1",
        "127.0.0.1 :3032", "[::ffff:127.0.0.1]"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// The daemon and the shell send no Origin; the web view, the development server and the
// documentation page send theirs; a page elsewhere sends its own, or reaches the port under a
// name of its own.
TEST(RefuseBrowserRequestsTest, ServesOnlyThisMachineAndTheAllowedPages) {
  test::LogCapture log;
  int served = 0;
  // Builds a fresh handler for one setting of the host rule. The inner handler captures the
  // counter by reference, so the count runs on across the cases.
  const auto guard = [&](bool loopback_only) {
    return RefuseBrowserRequests({.loopback_host_only = loopback_only,
                                  .allowed_origins = {"app://localhost", "http://localhost:5173"}},
                                 [&](Request&, ResponseWriter& w) {
                                   ++served;
                                   w.WriteHeader(204);
                                 });
  };
  struct Case {
    bool loopback_only;
    std::string host, origin;
    int status;  // 204 when served
  };
  const Case cases[] = {
      {true, "127.0.0.1:3032", "", 204},
      {true, "localhost:3032", "", 204},
      {true, "localhost:3032", "app://localhost", 204},
      {true, "localhost:3032", "http://localhost:5173", 204},
      {true, "localhost:3032", "http://localhost:3032", 204},  // the documentation page
      {true, "127.0.0.1:3032", "HTTP://127.0.0.1:3032", 204},
      {true, "[::1]:3032", "http://[::1]:3032", 204},
      {true, "localhost:3032", "https://evil.example", 403},
      {true, "localhost:3032", "null", 403},
      {true, "localhost:3032", "http://localhost:5173/", 403},
      {true, "localhost:3032", "http://127.0.0.1:3032", 403},  // another page than this one
      {true, "localhost:3032", "https://localhost:3032", 403},
      {true, "attacker.rebind.example:3032", "", 403},
      {true, "attacker.rebind.example:3032", "http://attacker.rebind.example:3032", 403},
      {true, "", "", 403},
      // Listening beyond loopback: any name, but still no other page.
      {false, "gateway.lan:3032", "", 204},
      {false, "gateway.lan:3032", "http://gateway.lan:3032", 204},
      {false, "gateway.lan:3032", "https://evil.example", 403},
  };
  // An empty host or origin in a row means that the header is not sent at all, so the row with
  // neither checks that a missing Host is refused under the loopback rule.
  for (const Case& each : cases) {
    Request request{.method = "POST", .path = "/api/messaging/messages/text"};
    if (!each.host.empty()) request.headers.Set("Host", each.host);
    if (!each.origin.empty()) request.headers.Set("Origin", each.origin);
    RecordingResponseWriter writer;
    const int before = served;
    guard(each.loopback_only)(request, writer);
    EXPECT_EQ(writer.status(), each.status) << each.host << " " << each.origin;
    // The status alone would not show whether the handler ran before the refusal, so the counter
    // must move by one for a served request and by nothing for a refused one.
    EXPECT_EQ(served - before, each.status == 204 ? 1 : 0) << each.host << " " << each.origin;
    if (each.status == 403) {
      EXPECT_THAT(writer.body(), HasSubstr(R"("code":"FORBIDDEN","message":"request refused: )"));
    }
  }
  EXPECT_THAT(log.Text(),
              HasSubstr("request refused method=POST path=/api/messaging/messages/text"));
  EXPECT_THAT(log.Text(), HasSubstr(R"(host "attacker.rebind.example:3032" is not)"));
}

}  // namespace
}  // namespace ostrel::gateway
