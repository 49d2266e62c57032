#include "gateway/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

using ::testing::ElementsAre;

// Answers with its name and the values it was given.
Handler Named(std::string name) {
  return [name](Request& request, ResponseWriter& writer) {
    std::string text = name;
    for (const auto& [key, value] : request.path_values) text += fmt::format(" {}={}", key, value);
    (void)writer.Write(text);
  };
}

RecordingResponseWriter Call(const HttpRouter& router, std::string method, std::string path) {
  Request request{.method = std::move(method), .path = std::move(path)};
  RecordingResponseWriter writer;
  router.Serve(request, writer);
  return writer;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    const ControllerPtr controllers[] = {
        MakeController({.context = "channel", .path = "/channels/{id}", .method = "GET"},
                       Named("get")),
        MakeController({.context = "channel", .path = "/channels/resolve", .method = "GET"},
                       Named("resolve")),
        MakeController({.context = "channel", .path = "/channels/{id}", .method = "DELETE"},
                       Named("delete")),
        MakeController({.path = "/health", .method = "GET", .is_public = true}, Named("health")),
        MakeController({.path = "/events", .method = "GET"}, Named("events")),
    };
    router_.Use([this](Handler next) {
      return [this, next](Request& request, ResponseWriter& writer) {
        seen_.push_back("outer " + request.path);
        next(request, writer);
      };
    });
    router_.Use([this](Handler next) {
      return [this, next](Request& request, ResponseWriter& writer) {
        seen_.push_back("inner");
        next(request, writer);
      };
    });
    router_.RegisterControllers(controllers);
  }

  test::LogCapture log_;
  HttpRouter router_;
  std::vector<std::string> seen_;
};

TEST_F(RouterTest, RoutesByMethodAndPathWithLiteralsBeforeParameters) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/channel/channels/resolve", 200, "resolve"},
      {"GET", "/api/channel/channels/a%2Fb", 200, "get id=a/b"},
      {"HEAD", "/api/channel/channels/7", 200, "get id=7"},
      {"DELETE", "/api/channel/channels/resolve", 200, "delete id=resolve"},
      {"GET", "/api/unknown", 404, "404 page not found\n"},
      {"GET", "/api/health/", 404, "404 page not found\n"},
      {"POST", "/api/health", 405, "Method Not Allowed\n"},
  };
  for (const Case& each : cases) {
    const RecordingResponseWriter writer = Call(router_, each.method, each.path);
    EXPECT_EQ(writer.status(), each.status) << each.method << " " << each.path;
    EXPECT_EQ(writer.body(), each.body) << each.method << " " << each.path;
  }
  EXPECT_EQ(Call(router_, "PUT", "/api/channel/channels/7").headers().Get("Allow"), "DELETE, GET");
  EXPECT_EQ(Call(router_, "GET", "/api/nope").headers().Get("Content-Type"),
            "text/plain; charset=utf-8");
}

TEST_F(RouterTest, WrapsRoutesInTheRouterWideMiddlewaresUnlessPublic) {
  (void)Call(router_, "GET", "/api/events");
  (void)Call(router_, "GET", "/api/health");
  (void)Call(router_, "GET", "/api/nowhere");
  (void)Call(router_, "POST", "/api/events");
  EXPECT_THAT(seen_, ElementsAre("outer /api/events", "inner"));
  EXPECT_TRUE(log_.Contains("registered route method=GET path=/api/channel/channels/resolve"));
}

TEST(ControllerMetadataTest, DerivesItsPathAndStatus) {
  EXPECT_EQ((ControllerMetadata{.path = "/events"}).FullPath(), "/api/events");
  EXPECT_EQ((ControllerMetadata{.context = "messaging", .path = "/messages/text"}).FullPath(),
            "/api/messaging/messages/text");
  EXPECT_EQ((ControllerMetadata{.status = 201}).ResolvedStatus(), 201);
  EXPECT_EQ((ControllerMetadata{.response_schema = "Health"}).ResolvedStatus(), 200);
  EXPECT_EQ((ControllerMetadata{}).ResolvedStatus(), 204);
}

}  // namespace
}  // namespace ostrel::gateway
