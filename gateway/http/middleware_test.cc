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
    throw std::runtime_error("late");
  })(request, streaming);
  EXPECT_TRUE(streaming.aborted());
  EXPECT_EQ(streaming.body(), ": connected\n\n");
}

TEST(LoggingTest, LogsTheStatusOfEveryAnswerButNotOfAPanic) {
  test::LogCapture log;
  Request request{.method = "GET", .path = "/api/a%20b"};
  RecordingResponseWriter plain;
  Logging([](Request&, ResponseWriter& w) { (void)w.Write("x"); })(request, plain);
  RecordingResponseWriter unavailable;
  Logging([](Request&, ResponseWriter& w) { w.WriteHeader(503); })(request, unavailable);
  EXPECT_THAT(log.Text(), HasSubstr("request method=GET path=/api/a b status=200 duration="));
  EXPECT_THAT(log.Text(), HasSubstr("status=503"));

  // A panic leaves Logging without its line: the recovery's answer comes after it.
  const auto request_lines = [&] {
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
  Recovery(Logging(Throws))(request, panicked);
  EXPECT_EQ(panicked.status(), 500);
  EXPECT_EQ(request_lines(), 2) << log.Text();
}

TEST(CorsTest, SetsItsHeadersEverywhereAndAnswersEveryOptions) {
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

}  // namespace
}  // namespace ostrel::gateway
