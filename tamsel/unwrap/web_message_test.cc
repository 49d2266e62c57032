#include "tamsel/unwrap/web_message.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "tamsel/types/service.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;
using WAWebProtobufsWeb::WebMessageInfo;

std::shared_ptr<WebMessageInfo> Record(std::string chat, bool from_me = false) {
  auto record = std::make_shared<WebMessageInfo>();
  record->mutable_key()->set_remotejid(std::move(chat));
  record->mutable_key()->set_fromme(from_me);
  record->mutable_key()->set_id("MSG1");
  record->set_messagetimestamp(1'700'000'000);
  record->set_pushname("Ann");
  record->mutable_message()->set_conversation("hi");
  return record;
}

const JID kOwn = NewJID("100", kUserServer);

std::string OnUserServer(std::string_view user) { return fmt::format("{}@{}", user, kUserServer); }

TEST(WebMessageTest, SendersComeFromTheChatTheRecordOrTheAccount) {
  const events::Message direct = Must(ParseWebMessage(kOwn, {}, Record(OnUserServer("200"))));
  EXPECT_EQ(direct.info.source.sender, NewJID("200", kUserServer));
  EXPECT_EQ(direct.info.id, "MSG1");
  EXPECT_EQ(direct.info.push_name, "Ann");
  EXPECT_EQ(direct.info.timestamp, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(direct.message->conversation(), "hi");

  EXPECT_EQ(ostrel::test::ErrorText(ParseWebMessage(kOwn, {}, Record("1-2@g.us"))),
            "couldn't find sender of message MSG1");
  auto group = Record("1-2@g.us");
  group->mutable_key()->set_participant(OnUserServer("300"));
  const events::Message in_group = Must(ParseWebMessage(kOwn, {}, group));
  EXPECT_TRUE(in_group.info.source.is_group);
  EXPECT_EQ(in_group.info.source.sender, NewJID("300", kUserServer));

  JID own_device = kOwn;
  own_device.device = 5;
  EXPECT_EQ(
      Must(ParseWebMessage(own_device, {}, Record(OnUserServer("200"), true))).info.source.sender,
      kOwn);
  EXPECT_TRUE(ostrel::test::FailsWith(ParseWebMessage({}, {}, Record(OnUserServer("200"), true)),
                                      kErrNotLoggedIn));
  EXPECT_TRUE(ParseWebMessage(kOwn, {}, Record("a@b@c"))
                  .error()
                  .text()
                  .starts_with("no chat JID provided and failed to parse remote JID"));
}

TEST(WebMessageTest, AnEditBecomesTheEditedMessage) {
  auto record = Record(OnUserServer("200"));
  auto* protocol = record->mutable_message()->mutable_protocolmessage();
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  protocol->mutable_key()->set_id("ORIGINAL");
  protocol->mutable_editedmessage()->set_conversation("fixed");
  const events::Message edit = Must(ParseWebMessage(kOwn, {}, record));
  EXPECT_EQ(edit.info.id, "ORIGINAL");
  EXPECT_EQ(edit.message->conversation(), "fixed");
  EXPECT_FALSE(edit.is_edit);
}

TEST(WebMessageTest, UnwrappingStartsOverAndOnlySetsFlags) {
  events::Message event;
  event.raw_message = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* sent = event.raw_message->mutable_devicesentmessage();
  sent->set_destinationjid(OnUserServer("200"));
  *sent->mutable_message()->mutable_ephemeralmessage()->mutable_message() =
      WAWebProtobufsE2E::Message();
  sent->mutable_message()->mutable_ephemeralmessage()->mutable_message()->set_conversation("x");
  event.is_view_once = true;
  UnwrapRaw(event);
  UnwrapRaw(event);
  EXPECT_EQ(event.message->conversation(), "x");
  EXPECT_TRUE(event.is_ephemeral);
  EXPECT_TRUE(event.is_view_once) << "never cleared";
  ASSERT_TRUE(event.info.device_sent_meta);
  EXPECT_EQ(event.info.device_sent_meta->destination_jid, OnUserServer("200"));
}

}  // namespace
}  // namespace ostrel::tamsel
