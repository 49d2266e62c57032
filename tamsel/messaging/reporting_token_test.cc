#include "tamsel/messaging/reporting_token.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

Bytes Serialized(const google::protobuf::Message& message) { return ToBytes(*Encode(message)); }

TEST(ReportingTokenTest, TextMessageTokenIsTheKeyedDigestOfItsTextField) {
  Message message;
  message.set_conversation("hello");
  message.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  const Bytes serialized = Serialized(message);

  Message text_only;
  text_only.set_conversation("hello");
  const Bytes content = GetReportingToken(serialized);
  EXPECT_EQ(content, Serialized(text_only));  // the secret's own field is not covered

  const JID sender = NewJID("1", kUserServer), chat = NewJID("2", kUserServer);
  const Node node = GetMessageReportingToken(serialized, message, sender, chat, "ID1");
  const MsgSecretKey key =
      GenerateMsgSecretKey("Report Token", chat, "ID1", sender, std::string(32, 's'));
  const ByteArray<32> digest = HmacSha256(key.key, content);
  ASSERT_EQ(node.tag, "reporting");
  const Node& token = node.GetChildren().at(0);
  EXPECT_EQ(token.XMLString(), MakeNode("reporting_token", {{"v", std::string("2")}},
                                        Bytes(digest.begin(), digest.begin() + 16))
                                   .XMLString());
}

TEST(ReportingTokenTest, KeepsOnlyTheListedFieldsInFieldOrder) {
  Message message;
  auto& image = *message.mutable_imagemessage();
  image.set_caption("cat");
  image.set_url("https://example.invalid/x");  // not listed
  image.set_mimetype("image/jpeg");
  image.mutable_contextinfo()->set_stanzaid("not listed either");
  Message expected;
  expected.mutable_imagemessage()->set_mimetype("image/jpeg");
  expected.mutable_imagemessage()->set_caption("cat");
  EXPECT_EQ(GetReportingToken(Serialized(message)), Serialized(expected));

  image.mutable_contextinfo()->set_isforwarded(true);
  *expected.mutable_imagemessage()->mutable_contextinfo() = {};
  expected.mutable_imagemessage()->mutable_contextinfo()->set_isforwarded(true);
  EXPECT_EQ(GetReportingToken(Serialized(message)), Serialized(expected));

  Message view_once;
  view_once.mutable_viewoncemessage()->mutable_message()->set_conversation("secret");
  EXPECT_TRUE(GetReportingToken(Serialized(view_once)).empty());

  Message poll;
  auto& creation = *poll.mutable_pollcreationmessage();
  creation.mutable_contextinfo()->set_forwardingscore(2);
  creation.add_options()->set_optionname("b");
  creation.set_name("q");
  creation.add_options()->set_optionname("a");
  Message poll_expected;
  poll_expected.mutable_pollcreationmessage()->set_name("q");
  poll_expected.mutable_pollcreationmessage()->add_options()->set_optionname("b");
  poll_expected.mutable_pollcreationmessage()->add_options()->set_optionname("a");
  poll_expected.mutable_pollcreationmessage()->mutable_contextinfo()->set_forwardingscore(2);
  EXPECT_EQ(GetReportingToken(Serialized(poll)), Serialized(poll_expected));
}

TEST(ReportingTokenTest, UnreadableDataNeverReadsPastItsEnd) {
  const std::vector<ReportingField> fields = {{.field_number = 1}, {.field_number = 2}};
  const struct {
    Bytes data;
    Bytes content;
  } cases[] = {
      {{0x08, 0x05, 0x12, 0x10, 'a'}, {0x08, 0x05}},  // a length past the end
      {{0x08, 0x05, 0x0D, 1, 2}, {0x08, 0x05}},       // a cut fixed32 of an unlisted field
      {{0x08, 0x05, 0x88}, {0x08, 0x05}},             // a key that ends inside itself
      {{0x08, 0x05, 0x0B}, {}},                       // a group marker
      {{0x10, 0x01, 0x08, 0x02}, {0x08, 0x02, 0x10, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractReportingTokenContent(c.data, fields), c.content);
}

TEST(ReportingTokenTest, ReactionsAndVotesNeverGetATokenAndNothingWithoutTheSetting) {
  Message text;
  text.set_conversation("x");
  EXPECT_TRUE(ShouldIncludeReportingToken(text, true));
  EXPECT_FALSE(ShouldIncludeReportingToken(text, false));
  Message reaction, encrypted_reaction, response, vote;
  reaction.mutable_reactionmessage();
  encrypted_reaction.mutable_encreactionmessage();
  response.mutable_enceventresponsemessage();
  vote.mutable_pollupdatemessage();
  for (const Message* message : {&reaction, &encrypted_reaction, &response, &vote}) {
    EXPECT_FALSE(ShouldIncludeReportingToken(*message, true));
  }
}

}  // namespace
}  // namespace ostrel::tamsel
