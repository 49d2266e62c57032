#include "gateway/channel/controllers.h"

#include <gtest/gtest.h>

#include "gateway/channel/fixture_test.h"

namespace ostrel::gateway {
namespace {

class RouteTest : public ChannelFixture {
 protected:
  void SetUp() override {
    id_ = ConnectedChannel();
    router_.RegisterControllers(module_.Controllers());
  }

  RecordingResponseWriter Call(std::string method, std::string target, std::string body = "",
                               std::string_view owner = "") {
    Request request{.method = std::move(method), .body = std::move(body)};
    const std::size_t query = target.find('?');
    request.path = target.substr(0, query);
    if (query != std::string::npos) request.raw_query = target.substr(query + 1);
    if (!owner.empty()) request.headers.Set("X-Owner-Id", owner);
    request.headers.Set("Content-Type", "application/json");
    RecordingResponseWriter writer;
    router_.Serve(request, writer);
    return writer;
  }

  std::string Code(const RecordingResponseWriter& writer) {
    const auto body = json::Parse(writer.body());
    if (!body || body->Find("code") == nullptr) return "";
    return body->Find("code")->text();
  }

  HttpRouter router_;
  std::string id_;
};

TEST_F(RouteTest, RequestsAreCheckedBeforeAnyUseCaseRuns) {
  const std::string owner(kOwner);
  const struct {
    std::string method, target, body, owner;
    int status;
    std::string_view code;
  } cases[] = {
      {"GET", "/api/channel/channels/resolve?platform=WHATSAPP", "", owner, 200, ""},
      {"GET", "/api/channel/channels/resolve?platform=whatsapp", "", owner, 400,
       "VALIDATION_FAILED"},
      {"GET", "/api/channel/channels?limit=abc", "", owner, 200, ""},
      {"GET", "/api/channel/channels?limit=101", "", owner, 400, "VALIDATION_FAILED"},
      {"GET", "/api/channel/channels?limit=-1", "", owner, 400, "VALIDATION_FAILED"},
      {"GET", "/api/channel/channels/not-a-uuid", "", "", 400, "VALIDATION_FAILED"},
      {"GET", "/api/channel/channels/0b6e2a5c-0000-4000-8000-000000000000", "", "", 404,
       "INTEGRATION_NOT_FOUND"},
      {"POST", "/api/channel/channels/whatsapp", R"({"name":"x"})", "", 400, "VALIDATION_FAILED"},
      {"POST", "/api/channel/channels/whatsapp", R"({"name":")" + std::string(101, 'n') + "\"}",
       owner, 400, "VALIDATION_FAILED"},
      {"POST", "/api/channel/remotes/pin", R"({"channelId":")" + id_ + R"(","remoteId":"1"})", "",
       400, "VALIDATION_FAILED"},
      {"DELETE", "/api/messaging/messages/delete", "", "", 400, "BAD_REQUEST"},
      {"POST", "/api/messaging/messages/presence",
       R"({"channelId":")" + id_ + R"(","remoteId":"1","presence":"typing"})", "", 400,
       "VALIDATION_FAILED"},
      {"POST", "/api/messaging/messages/image",
       R"({"channelId":")" + id_ + R"(","remoteId":"1","mediaUrl":"not a url"})", "", 400,
       "VALIDATION_FAILED"},
      {"POST", "/api/messaging/messages/text",
       R"({"channelId":")" + id_ + R"(","remoteId":"bad@","text":"x"})", "", 422,
       "INVALID_REMOTE_ID"},
      {"POST", "/api/messaging/messages/media",
       R"({"channelId":")" + id_ +
           R"(","remoteId":"bad@","mediaType":"IMAGE","mediaUrl":"https://i/x.png"})",
       "", 422, "INVALID_REMOTE_ID"},
      {"POST", "/api/channel/remotes/pin", R"({"channelId":")" + id_ + R"(","remoteId":"bad@"})",
       owner, 422, "INVALID_REMOTE_ID"},
      {"PUT", "/api/channel/channels/" + id_ + "/presence", R"({"presence":"COMPOSING"})", "", 400,
       "INVALID_PRESENCE_TYPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const RecordingResponseWriter answer = Call(c.method, c.target, c.body, c.owner);
    EXPECT_EQ(answer.status(), c.status) << answer.body();
    EXPECT_EQ(Code(answer), c.code);
  }
}

TEST_F(RouteTest, EverySendRouteReachesTheChannelWithItsType) {
  const std::string to = R"(","remoteId":"155",)";
  const struct {
    std::string path, fields;
    std::string_view type;
    int status = 201;
  } cases[] = {
      {"text", R"("text":"hi")", "TEXT"},
      {"image", R"("mediaUrl":"https://m/i.png")", "IMAGE"},
      {"video", R"("mediaUrl":"https://m/v.mp4")", "VIDEO"},
      {"file", R"("mediaUrl":"https://m/f.pdf","fileName":"f.pdf")", "DOCUMENT"},
      {"audio", R"("audioUrl":"https://m/a.ogg")", "AUDIO"},
      {"sticker", R"("stickerUrl":"https://m/s.webp")", "STICKER"},
      {"link", R"("url":"https://example.com")", "TEXT"},
      {"location", R"("latitude":1.5,"longitude":2)", "LOCATION"},
      {"contact", R"("contacts":[{"fullName":"A","phoneNumber":"1"}])", "CONTACT"},
      {"reaction", R"("messageId":"M","reaction":"+")", "REACTION", 200},
      {"poll", R"("pollName":"p","options":[{"optionName":"a"},{"optionName":"b"}])", "POLL"},
      {"list",
       R"("title":"t","description":"d","buttonText":"b","sections":[{"title":"s","rows":[{"title":"r","rowId":"1"}]}])",
       "LIST"},
      {"button", R"("title":"t","description":"d","buttons":[{"buttonId":"1","displayText":"y"}])",
       "BUTTON"},
      {"status", R"("statusType":"TEXT","content":"up")", "STATUS"},
      {"media", R"("mediaType":"DOCUMENT","mediaUrl":"https://m/d.pdf")", "DOCUMENT"},
      {"forward", R"("sourceRemoteId":"156","messageId":"M")", "TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RecordingResponseWriter answer = Call("POST", "/api/messaging/messages/" + c.path,
                                                R"({"channelId":")" + id_ + to + c.fields + "}");
    EXPECT_EQ(answer.status(), c.status) << answer.body();
    ASSERT_FALSE(factory_.Last()->sends().empty());
    EXPECT_EQ(factory_.Last()->sends().back().message_type, c.type);
  }
  EXPECT_EQ(factory_.Last()->sends().size(), std::size(cases));
}

TEST_F(RouteTest, NoBodyRoutesAnswer204) {
  RecordingResponseWriter presence =
      Call("PUT", "/api/channel/channels/" + id_ + "/presence", R"({"presence":"AVAILABLE"})");
  EXPECT_EQ(presence.status(), 204);
  EXPECT_EQ(presence.body(), "");
  EXPECT_EQ(presence.headers().Get("Content-Type"), "application/json");
}

TEST_F(RouteTest, TheTestRouteRaisesTheConnectionThroughTheHandlers) {
  config_.test_ingress = true;
  HttpRouter with_test;
  with_test.RegisterControllers(module_.Controllers());
  const auto call = [&](std::string body, std::string_view owner) {
    Request request{
        .method = "POST", .path = "/api/channel/channels/_test/gateway", .body = std::move(body)};
    if (!owner.empty()) request.headers.Set("X-Owner-Id", owner);
    request.headers.Set("Content-Type", "application/json");
    RecordingResponseWriter writer;
    with_test.Serve(request, writer);
    return writer;
  };
  ASSERT_OK(store_->DB().Exec({}, "UPDATE gateway_channels SET status = 'CREATED'"));
  RecordingResponseWriter raised = call(R"({"channelId":")" + id_ + R"("})", kOwner);
  EXPECT_EQ(raised.status(), 204);
  EXPECT_EQ(raised.body(), "");
  EXPECT_FALSE(raised.headers().Has("Content-Type"));
  EXPECT_EQ(Text("SELECT status FROM gateway_channels"), "CONNECTED");

  EXPECT_EQ(call(R"({"channelId":")" + id_ + R"("})", "").status(), 400);
  EXPECT_EQ(call(R"({"channelId":"x"})", kOwner).status(), 400);
  EXPECT_EQ(call(R"({"channelId":"0b6e2a5c-0000-4000-8000-000000000000"})", kOwner).status(), 500);
}

}  // namespace
}  // namespace ostrel::gateway
