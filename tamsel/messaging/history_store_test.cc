/*
 * Feeds hand-built protobuf messages to the store functions and reads the results back through the
 * device's own stores. Each case mixes usable entries with broken ones in one input, so it also
 * shows that a bad entry does not stop its neighbours. Log output is not checked, as a default
 * Logger is passed throughout.
 */
#include "tamsel/messaging/history_store.h"

#include <gtest/gtest.h>

#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace ostrel::tamsel {
namespace {

namespace hs = WAWebProtobufsHistorySync;
using messaging_test::LidJID;
using messaging_test::PhoneJID;
using ostrel::test::Must;

class HistoryStoreTest : public messaging_test::DevicesTest {
 protected:
  // Looks up by the full key, so a secret filed under another sender is a miss. The optional lets
  // a miss fail the comparison in the test.
  std::optional<Bytes> Secret(const JID& chat, const JID& sender, const std::string& id) {
    return Must(device_->MsgSecrets()->GetMessageSecret({}, chat, sender, id)).secret;
  }

  // Must stay declared before device_: members are initialised in declaration order and Paired
  // reads it. The device number 2 makes the stripping of the device part visible in the P2 check.
  const JID own_ = PhoneJID("4915550000", 2);
  std::shared_ptr<Device> device_ = Paired(own_);
};

TEST_F(HistoryStoreTest, SecretsAreKeptUnderTheSenderThatCanBeTold) {
  hs::HistorySync chunk;
  const auto add = [&](std::string chat, std::string id, bool from_me, std::string key_participant,
                       std::string participant) {
    hs::Conversation* conversation = nullptr;
    // Reuses the conversation with the same id, so a chat's messages end up together and the first
    // chat added keeps index 0, which the token lines below rely on.
    for (auto& existing : *chunk.mutable_conversations()) {
      if (existing.id() == chat) conversation = &existing;
    }
    if (conversation == nullptr) {
      conversation = chunk.add_conversations();
      conversation->set_id(chat);
    }
    auto& record = *conversation->add_messages()->mutable_message();
    record.mutable_key()->set_id(id);
    record.mutable_key()->set_fromme(from_me);
    record.mutable_key()->set_participant(key_participant);
    record.set_participant(participant);
    // The secret is the id's last character 32 times: "P2" gives 32 times '2'. The id must
    // therefore not be empty.
    record.set_messagesecret(std::string(32, static_cast<char>(id.back())));
  };
  add("4915550001@s.whatsapp.net", "P1", false, "", "");
  add("4915550001@s.whatsapp.net", "P2", true, "", "");
  add("777@lid", "L1", false, "", "");  // a one-to-one chat under its LID
  add("120363@g.us", "G1", false, "4915550003@s.whatsapp.net", "");
  add("120363@g.us", "G2", false, "", "4915550004@s.whatsapp.net");
  add("120363@g.us", "G3", false, "", "");  // no sender to be told
  add("not a jid@@", "X1", false, "", "");
  chunk.mutable_conversations(0)->set_tctoken("token");
  chunk.mutable_conversations(0)->set_tctokentimestamp(1700000000);

  StoreHistoricalMessageSecrets({}, *device_, chunk.conversations(), Logger());
  const JID pn_chat = PhoneJID("4915550001"), group = NewJID("120363", kGroupServer);
  EXPECT_EQ(Secret(pn_chat, pn_chat, "P1"), Bytes(32, '1'));
  // Same chat as P1, but marked as from the account itself, so the sender is the own address
  // without the device number.
  EXPECT_EQ(Secret(pn_chat, own_.ToNonAD(), "P2"), Bytes(32, '2'));
  EXPECT_EQ(Secret(LidJID("777"), LidJID("777"), "L1"), Bytes(32, '1'));
  EXPECT_EQ(Secret(group, PhoneJID("4915550003"), "G1"), Bytes(32, '1'));
  // G2 has an empty participant in its key, so this sender comes from the record's own field.
  EXPECT_EQ(Secret(group, PhoneJID("4915550004"), "G2"), Bytes(32, '2'));
  const auto token = Must(device_->PrivacyTokens()->GetPrivacyToken({}, pn_chat));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, ToBytes("token"));
  EXPECT_EQ(token->timestamp.Unix(), 1700000000);

  // Before pairing there is no own address to file one's own messages under: nothing is stored.
  auto unpaired = Device::New({}, nullptr, nullptr);
  // No expectation follows; the check is that the call returns without trouble on a device that
  // has no address.
  StoreHistoricalMessageSecrets({}, *unpaired, chunk.conversations(), Logger());
}

TEST_F(HistoryStoreTest, MigrationPairsNeedBothNumbersAndTheFirstTimestampStays) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  auto* good = payload.add_pntolidmappings();
  good->set_pn(4915550001);
  good->set_assignedlid(777);
  good->set_latestlid(888);                             // not used
  payload.add_pntolidmappings()->set_assignedlid(999);  // no number: not a phone "0"
  auto* zero = payload.add_pntolidmappings();
  zero->set_pn(0);
  zero->set_assignedlid(998);
  std::string encoded;
  // The partial form does not insist on required fields, so the entry without a phone number can
  // be encoded at all.
  ASSERT_TRUE(payload.SerializePartialToString(&encoded));

  StoreLIDSyncMessage({}, *device_, encoded, Logger());
  EXPECT_EQ(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("4915550001"))), LidJID("777"));
  // An empty address is how a lookup reports that no pair is known.
  EXPECT_TRUE(Must(device_->LIDs()->GetPNForLID({}, LidJID("999"))).IsEmpty());
  EXPECT_TRUE(Must(device_->LIDs()->GetPNForLID({}, LidJID("998"))).IsEmpty());
  EXPECT_TRUE(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("0"))).IsEmpty());
  EXPECT_EQ(device_->LIDMigrationTimestamp(), 0);  // the payload had none

  // The same pair is sent again, now with a time. That fills the unset value with 1700000000, so
  // the 1800000000 from the settings afterwards is turned away.
  payload.set_chatdbmigrationtimestamp(1700000000);
  ASSERT_TRUE(payload.SerializePartialToString(&encoded));
  StoreLIDSyncMessage({}, *device_, encoded, Logger());
  hs::GlobalSettings later;
  later.set_chatdblidmigrationtimestamp(1800000000);
  StoreGlobalSettings({}, *device_, later, Logger());
  EXPECT_EQ(device_->LIDMigrationTimestamp(), 1700000000);

  StoreLIDSyncMessage({}, *device_, "\xff\xff", Logger());  // not a payload: only logged
}

TEST_F(HistoryStoreTest, HistoryPairsMoveLegacyNumbersAndSkipWhatDoesNotParse) {
  hs::HistorySync chunk;
  const auto add = [&](std::string pn, std::string lid) {
    auto& mapping = *chunk.add_phonenumbertolidmappings();
    mapping.set_pnjid(pn);
    mapping.set_lidjid(lid);
  };
  add("4915550001@c.us", "701@lid");
  add("4915550002@s.whatsapp.net", "702@lid");
  // This entry and the next each break one half, so both parse failures are covered.
  add("bad@@", "703@lid");
  add("4915550004@s.whatsapp.net", "bad@@");
  StoreHistoricalPNLIDMappings({}, *device_, chunk.phonenumbertolidmappings(), Logger());
  EXPECT_EQ(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("4915550001"))), LidJID("701"));
  EXPECT_EQ(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("4915550002"))), LidJID("702"));
  // Each skipped pair is looked up by the half that did parse, which would reveal a pair stored
  // with only one good side.
  EXPECT_TRUE(Must(device_->LIDs()->GetPNForLID({}, LidJID("703"))).IsEmpty());
  EXPECT_TRUE(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("4915550004"))).IsEmpty());
}

}  // namespace
}  // namespace ostrel::tamsel
