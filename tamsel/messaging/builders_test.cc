/*
 * Checks the built messages field by field, without a client or network. A table of chats and
 * senders covers the ownership rule of message keys; the second test covers the explicit revoke
 * type, edits, timer rounding and empty reactions.
 */
#include "tamsel/messaging/builders.h"

#include <gtest/gtest.h>

#include "tamsel/proto/codec.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

// Dereferences the parse result unchecked, so `text` must be a valid address.
JID J(std::string_view text) { return *ParseJID(text); }

// The two numbers differ, so a match across kinds of address would show up in the table.
const OwnAddresses kOwn{.id = J("111:2@s.whatsapp.net"), .lid = J("999:2@lid")};

TEST(BuildersTest, MessageKeysNameOthersOnlyByTheirOwnKindOfAddress) {
  const JID group = J("1-2@g.us"), person = J("222@s.whatsapp.net");
  const struct {
    JID chat, sender;
    bool from_me;
    std::string participant;
  } cases[] = {
      {group, {}, true, ""},
      {group, J("111:5@s.whatsapp.net"), true, ""},
      {group, J("999:7@lid"), true, ""},
      {group, J("111@lid"), false, "111@lid"},  // a LID equal to the own number is someone else
      {group, J("333:4@s.whatsapp.net"), false, "333@s.whatsapp.net"},
      {person, person, false, ""},
  };
  for (const auto& c : cases) {
    const WACommon::MessageKey key = BuildMessageKey(c.chat, c.sender, "ID", kOwn);
    EXPECT_EQ(key.fromme(), c.from_me) << c.sender.String();
    EXPECT_EQ(key.participant(), c.participant) << c.sender.String();
    EXPECT_EQ(key.remotejid(), c.chat.String());
  }
}

TEST(BuildersTest, RevokeWritesItsTypeAndEditsAreAlwaysOwn) {
  const auto revoke = BuildRevoke(J("1-2@g.us"), {}, "ID", kOwn);
  EXPECT_TRUE(revoke.protocolmessage().has_type());
  // In protobuf's encoding 0x10 is the tag of field 2 as a varint, and 0x00 its value, so the
  // default type really is written out. The length 2 is needed because the string would otherwise
  // end at the zero byte.
  EXPECT_NE(Encode(revoke)->find(std::string("\x10\x00", 2)), std::string::npos);

  WAWebProtobufsE2E::Message text;
  text.set_conversation("fixed");
  const auto edit = BuildEdit(J("222@s.whatsapp.net"), "ID", text, Time::FromUnixMillis(5));
  const auto& protocol = edit.editedmessage().message().protocolmessage();
  EXPECT_TRUE(protocol.key().fromme());
  EXPECT_FALSE(protocol.key().has_participant());
  EXPECT_EQ(protocol.editedmessage().conversation(), "fixed");
  EXPECT_EQ(protocol.timestampms(), 5);

  // 90 minutes are 5400 seconds, and 30900 ms add 30 whole ones.
  EXPECT_EQ(BuildDisappearingTimer(90min + 30900ms, Time()).protocolmessage().ephemeralexpiration(),
            5430u);
  const auto reaction = BuildReaction(J("222@s.whatsapp.net"), {}, "ID", "", kOwn);
  EXPECT_TRUE(reaction.reactionmessage().text().empty());
}

}  // namespace
}  // namespace ostrel::tamsel
