#include "gateway/whatsapp/mapper.h"

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "testing/support/fake_clock.h"
#include "testing/support/must.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace e2e = WAWebProtobufsE2E;
namespace hs = WAWebProtobufsHistorySync;
using test::Must;

// Knows one LID: 900@lid is the phone number 5511.
class OneLid final : public tamsel::LIDStore {
 public:
  Result<tamsel::JID> GetLIDForPN(const Context&, const tamsel::JID&) override { return {}; }
  Result<std::map<tamsel::JID, tamsel::JID>> GetManyLIDsForPNs(
      const Context&, const std::vector<tamsel::JID>&) override {
    return std::map<tamsel::JID, tamsel::JID>{};
  }
  Result<tamsel::JID> GetPNForLID(const Context&, const tamsel::JID& lid) override {
    if (lid.user == "900") return tamsel::NewJID("5511", tamsel::kUserServer);
    return tamsel::JID{};
  }
  Result<void> PutManyLIDMappings(const Context&, const std::vector<tamsel::LIDMapping>&) override {
    return {};
  }
  Result<void> PutLIDMapping(const Context&, const tamsel::JID&, const tamsel::JID&) override {
    return {};
  }
};

tamsel::JID J(std::string_view text) { return Must(tamsel::ParseJID(text)); }

class MapperTest : public ::testing::Test {
 protected:
  MapperTest() : device(tamsel::Device::New({}, nullptr, std::make_shared<OneLid>())) {
    device->SetIdentity({.id = J("100:4@s.whatsapp.net"), .lid = J("901@lid")});
  }

  // The payload of the only event that `event` maps to, and its name.
  std::pair<std::string, json::Value> MapOne(const tamsel::Event& event) {
    auto events = MapEvent("owner", device.get(), event, channel, clock);
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return {};
    json::Value whole = Must(json::Parse(Must(events[0]->ToJson())));
    return {events[0]->GetEventName(), *whole.Find("payload")};
  }

  tamsel::events::Message Text(std::string_view chat, std::string_view sender, bool from_me) {
    text.set_conversation("hi");
    tamsel::events::Message message;
    message.info.source = {.chat = J(chat), .sender = J(sender), .is_from_me = from_me};
    message.info.id = "M1";
    message.info.timestamp = Time::FromUnix(1'700'000'000, 500);
    message.message = &text;
    return message;
  }

  Uuid channel = Uuid::Random();
  test::FakeClock clock{Time::FromUnix(1'800'000'000)};
  std::shared_ptr<tamsel::Device> device;
  e2e::Message text;
};

TEST_F(MapperTest, MessagesBecomeReceivedOrSentEvents) {
  auto [name, payload] = MapOne(Text("900@lid", "900:7@lid", false));
  EXPECT_EQ(name, "channel.message_received");
  EXPECT_EQ(payload.Find("remoteId")->text(), "5511@s.whatsapp.net");
  EXPECT_EQ(payload.Find("senderId")->text(), "5511@s.whatsapp.net");
  EXPECT_EQ(payload.Find("author")->text(), "HUMAN");
  EXPECT_EQ(payload.Find("messageType")->text(), "TEXT");
  EXPECT_EQ(payload.Find("occurredAt")->text(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(payload.Find("timestamp")->text(), "1700000000");
  EXPECT_EQ(payload.Find("platformData")->Find("pushName")->text(), "");

  auto unknown_lid = MapOne(Text("777@lid", "777@lid", false));
  EXPECT_EQ(unknown_lid.second.Find("senderId")->text(), "777@lid");

  auto sent = MapOne(Text("200@s.whatsapp.net", "100:4@s.whatsapp.net", true));
  EXPECT_EQ(sent.first, "channel.message_sent");
  EXPECT_EQ(sent.second.Find("fromMe"), nullptr);
  EXPECT_EQ(sent.second.Find("platformData")->members().size(), 1u);

  auto status = Text("status@broadcast", "200@s.whatsapp.net", false);
  EXPECT_TRUE(MapEvent("owner", device.get(), status, channel, clock).empty());
  auto revoke = Text("200@s.whatsapp.net", "200@s.whatsapp.net", false);
  e2e::Message protocol;
  protocol.mutable_protocolmessage();
  revoke.message = &protocol;
  EXPECT_TRUE(MapEvent("owner", device.get(), revoke, channel, clock).empty());
}

TEST_F(MapperTest, ConnectionEvents) {
  EXPECT_EQ(MapOne(tamsel::events::Connected{}).first, "channel.gateway_connected");
  auto [name, payload] = MapOne(tamsel::events::StreamReplaced{});
  EXPECT_EQ(name, "channel.gateway_disconnected");
  EXPECT_EQ(payload.Find("platformData"), nullptr);
  tamsel::events::LoggedOut logged_out;
  logged_out.reason.code = 401;
  EXPECT_TRUE(MapOne(logged_out).second.Find("reason")->text().starts_with("401: "));
}

TEST_F(MapperTest, HistoryRowsInBlobOrder) {
  hs::HistorySync blob;
  blob.set_synctype(hs::HistorySync::RECENT);
  for (std::string_view id : {"status@broadcast", "1@newsletter", ""}) {
    auto* skipped = blob.add_conversations();
    skipped->set_id(std::string(id));
    skipped->add_messages()->mutable_message()->mutable_key()->set_id("X");
  }
  auto* chat = blob.add_conversations();
  chat->set_id("200@s.whatsapp.net");
  auto add = [&](std::string_view id, bool from_me, bool with_content) {
    auto* info = chat->add_messages()->mutable_message();
    if (!id.empty()) info->mutable_key()->set_id(std::string(id));
    info->mutable_key()->set_fromme(from_me);
    if (with_content) info->mutable_message()->set_conversation("t");
    return info;
  };
  add("A", false, true)->set_messagetimestamp(1'700'000'000);
  add("", false, true);
  add("B", false, false);
  add("C", true, true)->set_messagetimestamp(~std::uint64_t{0});
  auto* group = blob.add_conversations();
  group->set_id("g1@g.us");
  auto* in_group = group->add_messages()->mutable_message();
  in_group->mutable_key()->set_id("D");
  in_group->mutable_key()->set_participant("900:3@lid");
  in_group->mutable_message()->set_conversation("t");

  Time now = Time::FromUnix(1'750'000'000);
  auto rows = BuildHistorySyncMessageRecords(device.get(), &blob, now, channel);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].platform_message_id, "A");
  EXPECT_EQ(rows[0].direction, "RECEIVED");
  EXPECT_EQ(rows[0].sender_remote_id, "200@s.whatsapp.net");
  EXPECT_EQ(rows[0].occurred_at, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(rows[0].observed_at, now);
  EXPECT_EQ(rows[1].direction, "SENT");
  EXPECT_EQ(rows[1].sender_remote_id, "100@s.whatsapp.net");
  EXPECT_EQ(rows[1].occurred_at, Time::Max());
  EXPECT_EQ(rows[1].observed_at, now + std::chrono::microseconds(1));
  EXPECT_EQ(rows[2].remote_id, "g1@g.us");
  EXPECT_EQ(rows[2].sender_remote_id, "5511@s.whatsapp.net");  // the key's participant
  EXPECT_EQ(rows[2].observed_at, now + std::chrono::microseconds(2));

  auto progress = MapHistorySyncProgress("owner", blob, channel, clock);
  ASSERT_TRUE(progress);
  blob.set_synctype(hs::HistorySync::FULL);
  EXPECT_FALSE(MapHistorySyncProgress("owner", blob, channel, clock));
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
