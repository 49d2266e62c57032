/*
 * Checks the node readers against nodes built in memory: a table of addressing cases for
 * ParseMessageSource, then the rules for groups, broadcast lists, children and missing attributes.
 * The Message helper supplies a valid id and time, so a case spells out little more than the
 * attributes it is about. The own addresses are shared by the tests and never change. Where a
 * warning is part of the expected result, a LogCapture provides the logger.
 */
#include "tamsel/messaging/message_node.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace ostrel::tamsel {
namespace {

// The result is dereferenced unchecked, so pass only text that is known to parse.
JID J(std::string_view text) { return *ParseJID(text); }

// Number and LID have different users, 111 and 999, so a case shows which of the two was matched.
// Both are device 2, which makes 111:7 and 999:5 other devices of the same account.
const OwnAddresses kOwn{.id = J("111:2@s.whatsapp.net"), .lid = J("999:2@lid")};

Node Message(AttrMap attrs, std::vector<Node> children = {}) {
  // An id or time that the caller passes is kept, since emplace does not replace an existing
  // entry.
  attrs.emplace("id", std::string("ABC"));
  attrs.emplace("t", std::string("1700000000"));
  return MakeNode("message", std::move(attrs), std::move(children));
}

// Each row lists the attributes and the addresses and direction they must give. An expected {} is
// an empty JID, so the rows also check that nothing is filled in without cause. In all of them the
// chat has no device, while the sender keeps the one it came with.
TEST(MessageSourceTest, WorksOutChatSenderAndDirection) {
  const struct {
    std::string_view name;
    AttrMap attrs;
    JID chat, sender, sender_alt, recipient_alt;
    bool is_from_me;
  } cases[] = {
      {"contact by phone number",
       {{"from", J("222:3@s.whatsapp.net")}, {"sender_lid", J("888@lid")}},
       J("222@s.whatsapp.net"),
       J("222:3@s.whatsapp.net"),
       J("888:3@lid"),
       {},
       false},
      {"hosted contact",
       {{"from", J("222:99@hosted")}},
       J("222@s.whatsapp.net"),
       J("222:99@s.whatsapp.net"),
       {},
       {},
       false},
      {"hosted LID contact",
       {{"from", J("777:99@hosted.lid")}},
       J("777@lid"),
       J("777:99@lid"),
       {},
       {},
       false},
      {"own LID, other device",
       {{"from", J("999:5@lid")},
        {"recipient", J("333@lid")},
        {"peer_recipient_pn", J("444@s.whatsapp.net")}},
       J("333@lid"),
       J("999:5@lid"),
       {},
       J("444@s.whatsapp.net"),
       true},
      {"own number without recipient",
       {{"from", J("111:7@s.whatsapp.net")}},
       J("111@s.whatsapp.net"),
       J("111:7@s.whatsapp.net"),
       {},
       {},
       true},
      // A LID whose user equals the own phone number is someone else.
      {"LID equal to own number",
       {{"from", J("111:1@lid")}},
       J("111@lid"),
       J("111:1@lid"),
       {},
       {},
       false},
      {"bot without meta", {{"from", J("55@bot")}}, J("55@bot"), J("55@bot"), {}, {}, false},
      {"bot with target on the node",
       {{"from", J("55@bot")}, {"target_chat_jid", J("222:4@s.whatsapp.net")}},
       J("222@s.whatsapp.net"),
       J("55@bot"),
       {},
       {},
       false},
      {"newsletter",
       {{"from", J("12@newsletter")}},
       J("12@newsletter"),
       J("12@newsletter"),
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSource source;
    // No row comes from a group or broadcast address, so requiring the participant makes no
    // difference here.
    ASSERT_OK(ParseMessageSource(Message(c.attrs), true, kOwn, source));
    EXPECT_EQ(source.chat, c.chat);
    EXPECT_EQ(source.sender, c.sender);
    EXPECT_EQ(source.sender_alt, c.sender_alt);
    EXPECT_EQ(source.recipient_alt, c.recipient_alt);
    EXPECT_EQ(source.is_from_me, c.is_from_me);
  }
}

TEST(MessageSourceTest, GroupParticipantIsRequiredOnlyForMessages) {
  // One node without a participant serves both halves: it passes when the participant is optional,
  // and fails through ParseMessageInfo, which demands it.
  const Node node = Message({{"from", J("123-456@g.us")}});
  MessageSource source;
  EXPECT_OK(ParseMessageSource(node, false, kOwn, source));
  EXPECT_TRUE(source.is_group);
  EXPECT_TRUE(source.sender.IsEmpty());
  EXPECT_FALSE(source.is_from_me);  // an empty sender is nobody
  // The id and time from Message are valid, so only the missing participant can fail this parse.
  EXPECT_FALSE(ParseMessageInfo(node, kOwn, Logger()).has_value());

  // Default own addresses have an empty id, which is refused before an attribute is read.
  EXPECT_TRUE(test::FailsWith(ParseMessageSource(node, false, {}, source), kErrNotLoggedIn));
}

TEST(MessageSourceTest, ReadsBroadcastRecipientsOnlyOfOwnListMessages) {
  // The three children cover the ways a pair is filled: a LID with its number beside it, a number
  // whose LID is not given, and neither.
  const Node participants = MakeNode(
      "participants", {},
      std::vector<Node>{
          MakeNode("to", {{"jid", J("5@lid")}, {"peer_recipient_pn", J("6@s.whatsapp.net")}}),
          MakeNode("to", {{"jid", J("7@s.whatsapp.net")}}),
          MakeNode("to", {}),  // no jid: skipped errors, an empty pair
      });
  MessageSource source;
  ASSERT_OK(ParseMessageSource(
      Message({{"from", J("1@broadcast")}, {"participant", J("111:2@s.whatsapp.net")}},
              {participants}),
      true, kOwn, source));
  // Pairs are written as LID, then number, and keep the order of the children.
  EXPECT_EQ(source.broadcast_recipients,
            (std::vector<BroadcastRecipient>{
                {J("5@lid"), J("6@s.whatsapp.net")}, {{}, J("7@s.whatsapp.net")}, {{}, {}}}));

  // `source` still holds three recipients from the call above. The empty list afterwards shows
  // both that another sender's list is not read and that the parse clears what was there.
  ASSERT_OK(ParseMessageSource(
      Message({{"from", J("1@broadcast")}, {"participant", J("222@s.whatsapp.net")}},
              {participants}),
      true, kOwn, source));
  EXPECT_TRUE(source.broadcast_recipients.empty());
}

TEST(MessageInfoTest, ReadsChildrenAndKeepsWhatBadChildrenGave) {
  test::LogCapture logs;
  // The "bot" child fails only after its edit type was stored, which is why "inner" is expected
  // below next to the warning.
  const Node node =
      Message({{"from", J("222@s.whatsapp.net")}, {"notify", std::string("Ann")}},
              {MakeNode("bot", {{"edit", std::string("inner")}}),  // lacks target and timestamp
               MakeNode("meta", {{"target_id", std::string("T1")},
                                 {"deprecated_lid_session", std::string("false")}}),
               MakeNode("multicast"), MakeNode("enc", {{"mediatype", std::string("image")}}),
               MakeNode("enc", {{"mediatype", std::string("video")}}), MakeNode("enc")});
  auto info = ParseMessageInfo(node, kOwn, logs.logger());
  ASSERT_OK(info);
  EXPECT_EQ(info->id, "ABC");
  EXPECT_EQ(info->timestamp, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(info->push_name, "Ann");
  EXPECT_EQ(info->msg_bot_info.edit_type, "inner");
  EXPECT_EQ(info->msg_meta_info.target_id, "T1");
  EXPECT_EQ(info->msg_meta_info.deprecated_lid_session, false);
  EXPECT_TRUE(info->multicast);
  // The second "enc" overrides the first, and the third, which has no mediatype, leaves the value
  // alone.
  EXPECT_EQ(info->media_type, "video");
  EXPECT_TRUE(logs.Contains("Failed to parse <bot> node in ABC")) << logs.Text();

  MsgBotInfo bot;
  // The edit type itself is required, but "first" asks for neither target nor timestamp.
  EXPECT_FALSE(ParseMsgBotInfo(MakeNode("bot"), bot).has_value());
  EXPECT_OK(ParseMsgBotInfo(MakeNode("bot", {{"edit", std::string("first")}}), bot));
  EXPECT_TRUE(bot.edit_target_id.empty());
  MsgMetaInfo meta;
  ASSERT_OK(ParseMsgMetaInfo(MakeNode("meta"), meta));
  // Absent means unset here, unlike the explicit "false" of the node above.
  EXPECT_FALSE(meta.deprecated_lid_session.has_value());
}

// The verified name arrives decoded; text content is no certificate and warns of nothing, bytes
// that do not decode warn and leave none.
TEST(MessageInfoTest, DecodesTheVerifiedNameCertificate) {
  // Built in the two layers that the parser takes apart: the details are serialized first, and
  // their bytes become a field of the certificate.
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details details;
  details.set_verifiedname("Shop Inc");
  WAWebProtobufsVnameCert::VerifiedNameCertificate certificate;
  certificate.set_details(details.SerializeAsString());
  struct Case {
    NodeContent content;
    std::string name;  // empty: no verified name
    bool warned;
  };
  const std::vector<Case> cases = {
      {ToBytes(certificate.SerializeAsString()), "Shop Inc", false},
      {std::string("Shop Inc"), "", false},
      {Bytes{0xff, 0xff}, "", true},
  };
  for (const Case& each : cases) {
    test::LogCapture logs;
    auto info = ParseMessageInfo(
        Message({{"from", J("222@s.whatsapp.net")}}, {MakeNode("verified_name", {}, each.content)}),
        kOwn, logs.logger());
    // The parse succeeds for each row: a bad certificate costs the name, not the message.
    ASSERT_OK(info);
    EXPECT_EQ(info->verified_name ? info->verified_name->Name() : "", each.name);
    if (!each.name.empty()) {
      EXPECT_EQ(info->verified_name->details->verifiedname(), each.name);
    }
    EXPECT_EQ(logs.Contains("Failed to parse verified_name node in ABC"), each.warned)
        << logs.Text();
  }
}

TEST(MessageInfoTest, MissingIdOrTimeFailsTheParse) {
  for (std::string_view missing : {"id", "t"}) {
    Node node = Message({{"from", J("222@s.whatsapp.net")}});
    // Message adds both attributes, so the one under test has to be taken out afterwards. The node
    // is otherwise complete, which pins the failure on that attribute.
    node.attrs.erase(std::string(missing));
    EXPECT_FALSE(ParseMessageInfo(node, kOwn, Logger()).has_value()) << missing;
  }
}

}  // namespace
}  // namespace ostrel::tamsel
