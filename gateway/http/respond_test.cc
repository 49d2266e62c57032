#include "gateway/http/respond.h"

#include <gtest/gtest.h>

#include "gateway/core/errors.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

struct Sent {
  std::string message_id;
  std::optional<std::vector<std::string>> mentioned;
  std::vector<std::string> tags;
  json::RawJson credentials;

  static constexpr auto JsonFields() {
    return json::Fields("Sent", json::Field("messageId", &Sent::message_id),
                        json::Field("mentioned", &Sent::mentioned),
                        json::Field("tags", &Sent::tags),
                        json::Field("credentials", &Sent::credentials));
  }
};

TEST(RespondTest, WritesTheRecordItselfOrNothing) {
  RecordingResponseWriter created;
  created.headers().Set("Content-Type", "text/html");
  RespondJSON(created, 201, Sent{.message_id = "<b>&"});
  EXPECT_EQ(created.status(), 201);
  EXPECT_EQ(created.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(created.body(),
            "{\"messageId\":\"\\u003cb\\u003e\\u0026\",\"mentioned\":null,\"tags\":[],"
            "\"credentials\":null}\n");

  RecordingResponseWriter empty;
  RespondJSON(empty, 204);
  EXPECT_EQ(empty.status(), 204);
  EXPECT_EQ(empty.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body(), "");

  RecordingResponseWriter broken;
  RespondJSON(broken, 200, Sent{.credentials = {"{not json"}});
  EXPECT_EQ(broken.status(), 500);
  EXPECT_EQ(broken.body(), "failed to encode response\n");
  EXPECT_EQ(broken.headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RespondTest, MapsErrorsToTheirBody) {
  test::LogCapture log;
  const Error not_found = NewBaseError("NOT_FOUND", "channel not found");
  struct Case {
    Error error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {not_found, 404, R"({"code":"NOT_FOUND","message":"channel not found"})"},
      {not_found.Wrap("load").Wrap("connect"), 404,
       R"({"code":"NOT_FOUND","message":"channel not found"})"},
      {NewBaseError("PANIC", "internal server error"), 500,
       R"({"code":"PANIC","message":"internal server error"})"},
      {Error("disk on fire"), 500,
       R"({"code":"INTERNAL_ERROR","message":"an unexpected error occurred"})"},
  };
  for (const Case& each : cases) {
    RecordingResponseWriter writer;
    RespondError(writer, each.error);
    EXPECT_EQ(writer.status(), each.status) << each.error.text();
    EXPECT_EQ(writer.body(), each.body + "\n");
  }
  EXPECT_TRUE(log.Contains("unhandled error in HTTP mapper error=disk on fire"));
}

}  // namespace
}  // namespace ostrel::gateway
