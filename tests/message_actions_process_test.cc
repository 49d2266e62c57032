// What a connected channel does to messages besides sending them, through the real gateway and the
// stand-in service: presence, edits, deletions, reactions and forwards. Each refusal is the
// client's error or the platform's, with its listed code and never an internal error; a refused
// edit or deletion reaches nobody and changes no row; a forward of media that the gateway sent
// reaches the next contact byte for byte, marked as forwarded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/json/value.h"
#include "base/text.h"
#include "testing/support/eventually.h"
#include "testing/support/gateway_api.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

// Another contact, to forward to.
constexpr std::string_view kOtherContact = "4915550002";
// A group the service has never heard of.
constexpr std::string_view kNoGroup = "120363999999999999@g.us";

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels to forward";
// The length of 26 is needed because the data starts with a NUL byte: built from the literal
// alone, the string would end there and be empty. It counts 4 bytes of prefix and 22 of text. The
// literal is split after `\x18` because a hex escape takes every hex digit that follows, so it
// would swallow the `f` of `ftyp`.
const std::string kVideo = std::string(
    "\0\0\0\x18"
    "ftypmp42 a short video",
    26);
const std::string kDocument = "a document of the gateway\n";

// Each test gets a fresh fixture with one linked channel and an HTTP server that holds the media
// to send. The tests act through the API, then compare the answer, the stored row and the
// contact's inbox.
class MessageActionsProcessTest : public test::GatewayWithSandbox {
 protected:
  void SetUp() override {
    GatewayWithSandbox::SetUp();
    // The handler captures nothing: the bodies are namespace-scope constants, so they outlive the
    // server. A path other than the two listed gets a 404.
    media_ = Must(test::HttpTestServer::Start([](const test::HttpRequestSeen& request) {
      if (request.target == "/photo.png") return test::HttpReply{.body = kPng};
      if (request.target == "/paper.txt") return test::HttpReply{.body = kDocument};
      return test::HttpReply{.status = 404};
    }));
    channel_ = LinkChannel("phone");
  }

  // `fields` is the inside of a JSON object without its braces, and must not be empty, since it
  // follows a comma: `"remoteId":"1"` becomes `{"channelId":"...","remoteId":"1"}`. Nothing is
  // escaped here. A refusal by the gateway comes back as an ordinary answer, for the caller to
  // compare.
  test::RawResponse Call(std::string_view method, std::string_view route, std::string fields) {
    return Must(test::CallApi(gateway_port_, method, route,
                              fmt::format(R"({{"channelId":"{}",{}}})", channel_, fields)));
  }

  // Gives one comparable line, such as `SENT standing ` followed by the content, or `absent` when
  // no row has the id. IFNULL is needed because joining a NULL `deleted_at` with || would make the
  // whole result NULL.
  std::string Row(std::string_view message_id) {
    return Must(db_->QueryRow<std::string>(
                    {},
                    "SELECT direction || ' ' || IFNULL(deleted_at, 'standing') || ' ' || content "
                    "FROM gateway_messages WHERE platform_message_id = ?1",
                    std::string(message_id)))
        .value_or("absent");
  }

  // Whether the API document lists `code` on the route (its path without "/api").
  bool Listed(std::string_view method, std::string_view path, std::string_view code) {
    const test::RawResponse document =
        Must(test::CallApi(gateway_port_, "GET", "/api/openapi.json"));
    const json::Value root = Must(json::Parse(document.body));
    // The path must be spelled as the document's key, with `{id}` left as a placeholder, while the
    // method is lowered from `PUT` to `put`. `codes` points into `root`, which therefore has to
    // stay alive through the loop.
    const json::Value* codes = root.Find("paths")
                                   ->Find(path)
                                   ->Find(ToLower(method))
                                   ->Find("responses")
                                   ->Find("default")
                                   ->Find("x-error-codes");
    for (const json::Value& listed : codes->items()) {
      if (listed.text() == code) return true;
    }
    return false;
  }

  std::string channel_;
  std::unique_ptr<test::HttpTestServer> media_;
};

// "code status" of an answer, or its status alone when it has no body.
std::string Outcome(const test::RawResponse& answer) {
  // The code is looked up only when there is a body, so a bare 204 gives `204`, while a refusal
  // gives, for example, `INVALID_PRESENCE_TYPE 400`.
  const std::string code = answer.body.empty() ? "" : test::StringField(answer, "code");
  return code.empty() ? std::to_string(answer.status) : fmt::format("{} {}", code, answer.status);
}

TEST_F(MessageActionsProcessTest, EachDocumentedPresenceIsSetOrRefusedAsTheClientsError) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"AVAILABLE", "204"},
      {"UNAVAILABLE", "204"},
      {"COMPOSING", "INVALID_PRESENCE_TYPE 400"},
      {"RECORDING", "INVALID_PRESENCE_TYPE 400"},
      {"PAUSED", "INVALID_PRESENCE_TYPE 400"},
  };
  for (const auto& [presence, outcome] : cases) {
    // Call is not used here because this route takes the channel in its path and only the presence
    // in its body.
    const test::RawResponse set = Must(test::CallApi(
        gateway_port_, "PUT", fmt::format("/api/channel/channels/{}/presence", channel_),
        fmt::format(R"({{"presence":"{}"}})", presence)));
    EXPECT_EQ(Outcome(set), outcome) << presence << ": " << set.body;
    // A refusal must also name the value it rejected, so that the client can tell what was wrong.
    if (set.status == 400) {
      EXPECT_TRUE(set.body.contains(presence)) << set.body;
    }
  }
  EXPECT_TRUE(Listed("PUT", "/channel/channels/{id}/presence", "INVALID_PRESENCE_TYPE"));
}

// What the service refuses in a group it does not know is its failure (502), or the client's
// where the gateway knows better (a message it has no record of): never an internal error.
TEST_F(MessageActionsProcessTest, ActionsInAGroupThatDoesNotExistGetTheirDocumentedErrors) {
  // `extra` is either empty or starts with its own comma, because it is placed directly after the
  // messageId.
  const auto in_group = [&](std::string_view extra) {
    return fmt::format(R"("remoteId":"{}","messageId":"3EB0NOSUCH"{})", kNoGroup, extra);
  };
  EXPECT_EQ(Outcome(Call("PUT", "/api/messaging/messages/edit", in_group(R"(,"text":"x")"))),
            "MESSAGE_SEND_FAILED 502");
  EXPECT_EQ(Outcome(Call("DELETE", "/api/messaging/messages/delete", in_group(""))),
            "MESSAGE_SEND_FAILED 502");
  // The same unknown message gives two outcomes: with `fromMe` false the gateway looks for its own
  // record and answers 404, while with `fromMe` true the request goes on to the service, whose
  // refusal becomes a 502.
  EXPECT_EQ(Outcome(Call("POST", "/api/messaging/messages/reaction",
                         in_group(R"(,"fromMe":false,"reaction":"+")"))),
            "MESSAGE_NOT_FOUND 404");
  EXPECT_EQ(Outcome(Call("POST", "/api/messaging/messages/reaction",
                         in_group(R"(,"fromMe":true,"reaction":"+")"))),
            "MESSAGE_SEND_FAILED 502");
  // Read after all four calls, so that an internal error logged by any of them fails the test even
  // if its answer looked right.
  EXPECT_FALSE(gateway_->log().contains("INTERNAL_ERROR"));
  EXPECT_TRUE(Listed("PUT", "/messaging/messages/edit", "MESSAGE_SEND_FAILED"));
  EXPECT_TRUE(Listed("DELETE", "/messaging/messages/delete", "MESSAGE_SEND_FAILED"));
  EXPECT_TRUE(Listed("POST", "/messaging/messages/reaction", "MESSAGE_NOT_FOUND"));
}

TEST_F(MessageActionsProcessTest, OnlyOwnMessagesThatStandAreEditedOrDeleted) {
  const std::string theirs = ContactWrites("a text of the contact");
  // The row has to exist before it is copied below; otherwise `absent` would be compared with
  // `absent` and the check for an unchanged row would prove nothing.
  ASSERT_TRUE(test::Eventually([&] { return StoredTimes(theirs) == 1; }));
  const std::string mine = SendsAndIsRead(channel_, "a text of the account");
  ASSERT_TRUE(test::Eventually([&] { return StoredTimes(mine) == 1; }));
  // Taken before the edits and deletions, this count is the index at which the first message they
  // cause will appear in the inbox.
  const std::size_t reached = InboxOf(kContact).size();
  const std::string their_row = Row(theirs);

  const auto on = [&](const std::string& id, std::string_view extra = "") {
    return fmt::format(R"("remoteId":"{}","messageId":"{}"{})", kContact, id, extra);
  };
  EXPECT_EQ(Outcome(Call("PUT", "/api/messaging/messages/edit", on(theirs, R"(,"text":"x")"))),
            "CANNOT_EDIT_OTHERS_MESSAGE 403");
  EXPECT_EQ(Outcome(Call("DELETE", "/api/messaging/messages/delete", on(theirs))),
            "CANNOT_EDIT_OTHERS_MESSAGE 403");
  EXPECT_EQ(Row(theirs), their_row);

  // The order matters: the first deletion succeeds, and the repeated deletion and the edit are
  // then refused because of the state it left.
  EXPECT_EQ(Outcome(Call("DELETE", "/api/messaging/messages/delete", on(mine))), "200");
  EXPECT_EQ(Outcome(Call("DELETE", "/api/messaging/messages/delete", on(mine))),
            "MESSAGE_ALREADY_DELETED 409");
  EXPECT_EQ(Outcome(Call("PUT", "/api/messaging/messages/edit", on(mine, R"(,"text":"x")"))),
            "MESSAGE_DELETED 422");
  // Both checks are needed: a removed row would read `absent`, which has no ` standing ` either.
  // Together they show that the row is kept and carries a deletion time.
  EXPECT_TRUE(Row(mine).starts_with("SENT ")) << Row(mine);
  EXPECT_FALSE(Row(mine).contains(" standing ")) << Row(mine);

  EXPECT_TRUE(Listed("PUT", "/messaging/messages/edit", "CANNOT_EDIT_OTHERS_MESSAGE"));
  EXPECT_TRUE(Listed("PUT", "/messaging/messages/edit", "MESSAGE_DELETED"));
  EXPECT_TRUE(Listed("DELETE", "/messaging/messages/delete", "CANNOT_EDIT_OTHERS_MESSAGE"));
  EXPECT_TRUE(Listed("DELETE", "/messaging/messages/delete", "MESSAGE_ALREADY_DELETED"));

  // The contact got the one revoke and nothing else: a marker text sent last arrives right after.
  const std::string marker = SendsAndIsRead(channel_, "the last text");
  const std::vector<json::Value> inbox = InboxOf(kContact, marker);
  // With `reached` at 1, the inbox must hold 3 messages: the revoke at index 1 and the marker at
  // index 2. Anything sent by a refused call would raise the count. The assertion also guards the
  // indexing below.
  ASSERT_EQ(inbox.size(), reached + 2);
  // At gives a value as JSON text, so a string is compared with its quotes on.
  EXPECT_EQ(At(inbox[reached], "message.protocolMessage.key.ID"), Quote(mine))
      << At(inbox[reached], "message");
  EXPECT_EQ(At(inbox[reached + 1], "id"), Quote(marker));
}

TEST_F(MessageActionsProcessTest, MediaTheGatewaySentAreForwardedByteForByte) {
  // One kind of media: the route that sends it, the fields that go with it, the bytes expected at
  // the far end, and the message member under which the forward's `contextInfo` is found.
  struct Sent {
    std::string route;
    std::string fields;
    std::string bytes;
    std::string_view key;
  };
  // The image and the file are fetched from the test's server and the video comes inline as a data
  // URL, so both kinds of source are covered.
  const std::vector<Sent> sends = {
      {"image", fmt::format(R"("mediaUrl":"{}","caption":"a photo")", media_->Url("/photo.png")),
       kPng, "imageMessage"},
      {"video", fmt::format(R"("mediaUrl":"data:video/mp4;base64,{}")", Base64(ToBytes(kVideo))),
       kVideo, "videoMessage"},
      {"file", fmt::format(R"("mediaUrl":"{}","fileName":"paper.txt")", media_->Url("/paper.txt")),
       kDocument, "documentMessage"},
  };
  for (const Sent& each : sends) {
    SCOPED_TRACE(each.route);
    const test::RawResponse sent =
        Call("POST", "/api/messaging/messages/" + each.route,
             fmt::format(R"("remoteId":"{}",{})", kContact, each.fields));
    ASSERT_EQ(sent.status, 201) << sent.body;
    const std::string id = test::StringField(sent, "messageId");
    // The forward names its source only by chat and id, so the message must be on record before it
    // is requested.
    ASSERT_TRUE(test::Eventually([&] { return StoredTimes(id) == 1; }));

    const test::RawResponse forwarded =
        Call("POST", "/api/messaging/messages/forward",
             fmt::format(R"("remoteId":"{}","sourceRemoteId":"{}","messageId":"{}")", kOtherContact,
                         kContact, id));
    ASSERT_EQ(forwarded.status, 201) << forwarded.body;
    const std::string forward_id = test::StringField(forwarded, "messageId");
    const std::vector<json::Value> inbox = InboxOf(kOtherContact, forward_id);
    ASSERT_FALSE(inbox.empty());
    // The other contact's inbox grows with each round, so this round's forward is the last entry;
    // the id check confirms it before the media is examined.
    const json::Value& got = inbox.back();
    ASSERT_EQ(At(got, "id"), Quote(forward_id));
    // Comparing digests covers the whole content: a single changed byte would give another
    // SHA-256.
    EXPECT_EQ(At(got, "media.sha256"), Quote(Hex(Sha256(ToBytes(each.bytes))))) << At(got, "media");
    EXPECT_EQ(At(got, fmt::format("message.{}.contextInfo.isForwarded", each.key)), "true")
        << At(got, "message");
  }

  // A photo the contact sent: the gateway holds only the platform's encrypted copy.
  const test::RawResponse photo = Must(test::CallApi(
      sandbox_port_, "POST", "/send",
      fmt::format(R"({{"from":"{}","image":"{}"}})", kContact, Base64(ToBytes(kPng)))));
  ASSERT_EQ(photo.status, 200) << photo.body;
  const std::string theirs = test::StringField(photo, "id");
  // Without this wait the forward could be refused as MESSAGE_NOT_FOUND, and the test would not
  // reach the refusal of the media itself.
  ASSERT_TRUE(test::Eventually([&] { return StoredTimes(theirs) == 1; }));
  // Counted after the three successful forwards, so that the two refused ones below must leave the
  // number unchanged.
  const std::size_t reached = InboxOf(kOtherContact).size();
  const test::RawResponse refused =
      Call("POST", "/api/messaging/messages/forward",
           fmt::format(R"("remoteId":"{}","sourceRemoteId":"{}","messageId":"{}")", kOtherContact,
                       kContact, theirs));
  EXPECT_EQ(Outcome(refused), "UNSUPPORTED_MEDIA_TYPE 400");
  EXPECT_TRUE(refused.body.contains("only texts and media that this channel sent")) << refused.body;
  EXPECT_EQ(Outcome(Call("POST", "/api/messaging/messages/forward",
                         fmt::format(R"("remoteId":"{}","sourceRemoteId":"{}","messageId":"NONE")",
                                     kOtherContact, kContact))),
            "MESSAGE_NOT_FOUND 404");
  EXPECT_EQ(InboxOf(kOtherContact).size(), reached);
  EXPECT_TRUE(Listed("POST", "/messaging/messages/forward", "UNSUPPORTED_MEDIA_TYPE"));
  EXPECT_TRUE(Listed("POST", "/messaging/messages/forward", "MESSAGE_NOT_FOUND"));
}

}  // namespace
}  // namespace ostrel
