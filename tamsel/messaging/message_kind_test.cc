/*
 * Builds protobuf messages field by field and checks how they are classified and encoded. A table
 * covers type, media type and edit attribute together, so that each sample shows all three answers
 * side by side. The other tests cover button attributes and the extra copy for the account's own
 * devices.
 */
#include "tamsel/messaging/message_kind.h"

#include <gtest/gtest.h>

#include "tamsel/proto/codec.h"
#include "testing/support/assertions.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

// Lets a message with nested fields be written as one expression, which the table of cases below
// needs. Calling a mutable_ accessor inside `fill` is enough to mark that field as present, even
// when nothing is set in it.
Message Build(const std::function<void(Message&)>& fill) {
  Message message;
  fill(message);
  return message;
}

TEST(MessageKindTest, ClassifiesTypeMediaAndEdit) {
  const struct {
    std::string_view name;
    Message message;
    std::string_view type, media_type, edit;
  } cases[] = {
      {"text", Build([](Message& m) { m.set_conversation("hi"); }), "text", "", ""},
      {"link", Build([](Message& m) { m.mutable_extendedtextmessage()->set_title("t"); }), "media",
       "url", ""},
      {"voice note", Build([](Message& m) { m.mutable_audiomessage()->set_ptt(true); }), "media",
       "ptt", ""},
      {"view-once image in an ephemeral wrapper", Build([](Message& m) {
         // Two wrappers, one in the other, so a single unwrapping step would not find the image.
         m.mutable_ephemeralmessage()
             ->mutable_message()
             ->mutable_viewoncemessage()
             ->mutable_message()
             ->mutable_imagemessage();
       }),
       "media", "image", ""},
      {"removed reaction", Build([](Message& m) { m.mutable_reactionmessage(); }), "reaction", "",
       "7"},
      {"reaction", Build([](Message& m) { m.mutable_reactionmessage()->set_text("👍"); }),
       "reaction", "", ""},
      {"poll", Build([](Message& m) { m.mutable_pollcreationmessage(); }), "poll", "", ""},
      {"edit", Build([](Message& m) {
         // These are the parts that make an edit: a key, the type MESSAGE_EDIT and the new
         // content. The type stays "text", since a protocol message is no reaction, poll or media.
         auto& p = *m.mutable_protocolmessage();
         p.mutable_key()->set_id("X");
         p.set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
         p.mutable_editedmessage()->set_conversation("new");
       }),
       "text", "", "1"},
      {"own revoke",
       Build([](Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(true); }),
       "text", "", "7"},
      {"admin revoke",
       Build([](Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(false); }),
       "text", "", "8"},
      {"edit without new content", Build([](Message& m) {
         // Key and type are as in a real edit, so the missing content alone accounts for the empty
         // attribute.
         auto& p = *m.mutable_protocolmessage();
         p.mutable_key();
         p.set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
       }),
       "text", "", ""},
      {"empty wrapper", Build([](Message& m) { m.mutable_viewoncemessage(); }), "text", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, as the line number is the same for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetTypeFromMessage(c.message), c.type);
    EXPECT_EQ(GetMediaTypeFromMessage(c.message), c.media_type);
    EXPECT_EQ(GetEditAttribute(c.message), c.edit);
  }
}

TEST(MessageKindTest, ListMessagesGetButtonAttributes) {
  const Message list = Build([](Message& m) {
    m.mutable_listmessage()->set_listtype(WAWebProtobufsE2E::ListMessage::SINGLE_SELECT);
  });
  EXPECT_EQ(GetButtonTypeFromMessage(list), "list");
  EXPECT_EQ(GetButtonAttributes(list),
            (AttrMap{{"v", std::string("2")}, {"type", std::string("single_select")}}));
  const Message buttons = Build([](Message& m) { m.mutable_buttonsmessage(); });
  EXPECT_EQ(GetButtonTypeFromMessage(buttons), "buttons");
  // Having a button type does not imply attributes: "buttons" has the former and none of the
  // latter.
  EXPECT_TRUE(GetButtonAttributes(buttons).empty());
}

TEST(MessageKindTest, DirectSendsCarryACopyForOwnDevices) {
  Message message;
  message.set_conversation("hi");
  // Setting the secret makes the context info present, which is the condition for repeating it on
  // the outer copy.
  message.mutable_messagecontextinfo()->set_messagesecret("s");
  auto direct = MarshalMessage(NewJID("1", kUserServer), &message);
  ASSERT_OK(direct);
  ASSERT_TRUE(direct->device_sent.has_value());
  // Decoding the copy lets its fields be checked one by one instead of comparing encoded bytes.
  auto copy = Decode<Message>(*direct->device_sent);
  ASSERT_OK(copy);
  // The destination is the recipient of the original, written as a full address with its server.
  EXPECT_EQ(copy->devicesentmessage().destinationjid(), "1@s.whatsapp.net");
  EXPECT_EQ(copy->devicesentmessage().message().conversation(), "hi");
  EXPECT_EQ(copy->messagecontextinfo().messagesecret(), "s");

  // The message is the same as before and only the server differs, so the missing copy is due to
  // the recipient's kind.
  auto group = MarshalMessage(NewJID("1-2", kGroupServer), &message);
  ASSERT_OK(group);
  EXPECT_FALSE(group->device_sent.has_value());
  // A null message succeeds here because the recipient is a newsletter, and it gives an empty
  // plaintext.
  auto deleted = MarshalMessage(NewJID("9", kNewsletterServer), nullptr);
  ASSERT_OK(deleted);
  EXPECT_TRUE(deleted->plaintext.empty());
}

}  // namespace
}  // namespace ostrel::tamsel
