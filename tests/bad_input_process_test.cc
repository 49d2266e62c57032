// The real gateway given input that a client written from the API document alone may send: a
// remote id that is no address, a text too large for any frame of the connection. Each gets an
// answer that says so, costs what its body costs, and leaves the channel working.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/value.h"
#include "testing/support/resident_memory.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

using BadInputProcessTest = test::GatewayWithSandbox;

TEST_F(BadInputProcessTest, ARemoteIdThatIsNoAddressIsInvalidOnEveryRoute) {
  const std::string channel = LinkChannel("phone");
  struct Route {
    std::string method, path;
    std::string fields;  // besides the channel; {0} is the remote id
  };
  const Route routes[] = {
      {"POST", "/api/channel/remotes/pin", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unpin", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/archive", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unarchive", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mute", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/unmute", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mark-as-seen", R"("remoteId":"{0}")"},
      {"POST", "/api/channel/remotes/mark-as-unread", R"("remoteId":"{0}")"},
      {"PUT", "/api/messaging/messages/edit", R"("remoteId":"{0}","messageId":"3EB0","text":"x")"},
      {"DELETE", "/api/messaging/messages/delete", R"("remoteId":"{0}","messageId":"3EB0")"},
      {"POST", "/api/messaging/messages/media",
       R"("remoteId":"{0}","mediaType":"IMAGE","mediaUrl":"http://127.0.0.1:9/a.png")"},
      {"POST", "/api/messaging/messages/presence", R"("remoteId":"{0}","presence":"composing")"},
      {"POST", "/api/messaging/messages/text", R"("remoteId":"{0}","text":"hello")"},
      // The chat of the message reacted to, and of the message forwarded.
      {"POST", "/api/messaging/messages/reaction",
       R"("remoteId":"{0}","messageId":"3EB0","reaction":"+")"},
      {"POST", "/api/messaging/messages/forward",
       R"("remoteId":"4915550001","sourceRemoteId":"{0}","messageId":"3EB0")"},
  };
  for (const std::string remote : {"@", "a@b@c"}) {
    for (const Route& route : routes) {
      const test::RawResponse answer =
          Must(test::CallApi(gateway_port_, route.method, route.path,
                             fmt::format(R"({{"channelId":"{}",{}}})", channel,
                                         fmt::format(fmt::runtime(route.fields), remote))));
      EXPECT_EQ(answer.status, 422) << route.path << " " << remote << ": " << answer.body;
      EXPECT_EQ(test::StringField(answer, "code"), "INVALID_REMOTE_ID") << route.path;
    }
  }
  EXPECT_EQ(gateway_->log().find("unhandled error"), std::string::npos) << gateway_->log();
}

// A text of 50 MB, within the body limit, that no frame could carry once encrypted for each of
// the devices it goes to: refused as a failed send before anything is encrypted, at the cost of
// its body alone.
TEST_F(BadInputProcessTest, ATextNoFrameCanCarryIsRefusedAtTheCostOfItsBody) {
  const std::string channel = LinkChannel("phone");
  const std::string text(50 << 20, 'x');
  const test::RawResponse refused = Must(test::CallApi(
      gateway_port_, "POST", "/api/messaging/messages/text",
      fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel, kContact, text)));
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(test::StringField(refused, "code"), "MESSAGE_SEND_FAILED");
  // Encrypted for every device it goes to, it would take twice this and more at its peak.
  if (test::kResidentMemoryTellsWhatIsFreed) {
    EXPECT_LT(test::PeakResidentMiB(gateway_->pid()), 400);
  }

  const test::RawResponse after =
      Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                         fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"right after"}})",
                                     channel, kContact)));
  ASSERT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(after, "messageId")).status, 200);
}

// The document says where its paths are, so that a client generated from it calls the routes.
TEST_F(BadInputProcessTest, TheDocumentNamesTheBaseOfItsPaths) {
  const test::RawResponse document = Must(test::CallApi(gateway_port_, "GET", "/api/openapi.json"));
  ASSERT_EQ(document.status, 200);
  const json::Value parsed = Must(json::Parse(document.body));
  const json::Value* servers = parsed.Find("servers");
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->items().size(), 1u);
  EXPECT_EQ(servers->items()[0].Find("url")->text(), "/api");
  ASSERT_NE(parsed.Find("paths")->Find("/channel/channels"), nullptr);
  const test::RawResponse listed = Must(test::CallApi(
      gateway_port_, "GET", servers->items()[0].Find("url")->text() + "/channel/channels"));
  EXPECT_EQ(listed.status, 200) << listed.body;
}

}  // namespace
}  // namespace ostrel
