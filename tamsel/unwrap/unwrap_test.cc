#include "tamsel/unwrap/unwrap.h"

#include <gtest/gtest.h>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

Message Text(std::string text) {
  Message message;
  message.set_conversation(std::move(text));
  return message;
}

TEST(UnwrapTest, PeelsEachWrapperOnceInItsOrder) {
  Message raw;
  auto* sent = raw.mutable_devicesentmessage();
  sent->set_destinationjid("dest");
  sent->set_phash("hash");
  *sent->mutable_message()->mutable_ephemeralmessage()->mutable_message() = Text("hello");
  Unwrapped found = UnwrapMessage(raw);
  EXPECT_EQ(found.message->conversation(), "hello");
  EXPECT_TRUE(found.flags.is_ephemeral);
  ASSERT_TRUE(found.device_sent);
  EXPECT_EQ(found.device_sent->destination_jid, "dest");
  EXPECT_EQ(found.device_sent->phash, "hash");

  // An ephemeral wrapper inside a view-once one is left; the other way round both go.
  Message view_once;
  *view_once.mutable_viewoncemessage()
       ->mutable_message()
       ->mutable_ephemeralmessage()
       ->mutable_message() = Text("inner");
  found = UnwrapMessage(view_once);
  EXPECT_TRUE(found.flags.is_view_once);
  EXPECT_FALSE(found.flags.is_ephemeral);
  EXPECT_TRUE(found.message->has_ephemeralmessage());

  Message extension;
  *extension.mutable_viewoncemessagev2extension()->mutable_message() = Text("x");
  found = UnwrapMessage(extension);
  EXPECT_TRUE(found.flags.is_view_once && found.flags.is_view_once_v2 &&
              found.flags.is_view_once_v2_extension);

  // A wrapper without content does not count.
  Message empty;
  empty.mutable_editedmessage();
  found = UnwrapMessage(empty);
  EXPECT_FALSE(found.flags.is_edit);
  EXPECT_EQ(found.message, &empty);
}

TEST(UnwrapTest, TheContentGetsTheOuterContextOnce) {
  Message raw;
  raw.mutable_messagecontextinfo()->set_messagesecret("outer");
  *raw.mutable_editedmessage()->mutable_message() = Text("new");
  Unwrapped found = UnwrapMessage(raw);
  EXPECT_EQ(found.message->messagecontextinfo().messagesecret(), "outer");
  const std::string once = raw.SerializeAsString();
  found = UnwrapMessage(raw);
  EXPECT_EQ(raw.SerializeAsString(), once) << "unwrapping again changes nothing";
  EXPECT_TRUE(found.flags.is_edit);

  Message own;
  own.mutable_messagecontextinfo()->set_messagesecret("outer");
  Message* inner = own.mutable_ephemeralmessage()->mutable_message();
  inner->set_conversation("x");
  inner->mutable_messagecontextinfo()->set_messagesecret("inner");
  EXPECT_EQ(UnwrapMessage(own).message->messagecontextinfo().messagesecret(), "inner");
}

}  // namespace
}  // namespace ostrel::tamsel
