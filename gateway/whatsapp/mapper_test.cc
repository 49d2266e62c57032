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

// The names of the events that `event` maps to, in order.
std::vector<std::string> Names(const std::vector<DomainEventPtr>& events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const auto& event : events) names.push_back(event->GetEventName());
  return names;
}

TEST_F(MapperTest, ChatSettingsFromAppStateNeedTheirFlag) {
  namespace sync = WAWebProtobufSyncAction;
  const tamsel::JID chat = J("900@lid");
  const Time at = Time::FromUnix(1'700'000'000);
  auto archive = [&](std::optional<bool> archived, Time when) {
    tamsel::events::Archive change{
        .jid = chat, .timestamp = when, .action = sync::ArchiveChatAction()};
    if (archived) change.action->set_archived(*archived);
    return change;
  };
  struct Case {
    tamsel::Event event;
    std::vector<std::string> names;
  };
  tamsel::events::Pin unpin{.jid = chat, .action = sync::PinAction()};
  unpin.action->set_pinned(false);
  tamsel::events::MarkChatAsRead unread{.jid = chat, .action = sync::MarkChatAsReadAction()};
  unread.action->set_read(false);
  tamsel::events::Mute unmute{.jid = chat, .action = sync::MuteAction()};
  unmute.action->set_muted(false);
  const Case cases[] = {
      {archive(true, at), {"channel.remote_archived"}},
      {archive(false, at), {"channel.remote_unarchived"}},
      {archive(std::nullopt, at), {}},
      {tamsel::events::Archive{.jid = chat}, {}},
      {unpin, {"channel.remote_unpinned"}},
      {unread, {"channel.remote_marked_as_unread"}},
      {unmute, {"channel.remote_unmuted"}},
      {tamsel::events::Mute{.jid = chat, .action = sync::MuteAction()}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(MapEvent("owner", device.get(), c.event, channel, clock)), c.names)
        << tamsel::EventName(c.event);
  }

  auto [name, payload] = MapOne(archive(true, at));
  EXPECT_EQ(payload.Find("remoteId")->text(), "5511@s.whatsapp.net");
  EXPECT_EQ(payload.Find("at")->text(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(MapOne(archive(true, Time())).second.Find("at")->text(), "2027-01-15T08:00:00Z")
      << "no time of its own: now";

  tamsel::events::Mute mute{.jid = chat, .action = sync::MuteAction()};
  mute.action->set_muted(true);
  mute.action->set_muteendtimestamp(-1);
  EXPECT_EQ(MapOne(mute).second.Find("mutedUntil"), nullptr) << "muted for ever";
  mute.action->set_muteendtimestamp(1'700'000'000'250);
  EXPECT_EQ(MapOne(mute).second.Find("mutedUntil")->text(), "2023-11-14T22:13:20.25Z");
}

TEST_F(MapperTest, NamesOfUsersButNotOfOtherAddresses) {
  namespace sync = WAWebProtobufSyncAction;
  auto contact = [&](std::string_view jid, std::optional<std::string> full,
                     std::optional<std::string> first) {
    tamsel::events::Contact change{.jid = J(jid), .action = sync::ContactAction()};
    if (full) change.action->set_fullname(*full);
    if (first) change.action->set_firstname(*first);
    return change;
  };
  auto [name, payload] = MapOne(contact("200@s.whatsapp.net", "", "Ana"));
  EXPECT_EQ(name, "channel.remote_updated");
  EXPECT_EQ(payload.Find("name")->text(), "Ana");
  EXPECT_EQ(payload.Find("type")->text(), "USER");
  EXPECT_EQ(payload.Find("description"), nullptr);
  EXPECT_EQ(MapOne(contact("200@s.whatsapp.net", "Ana Lima", "Ana")).second.Find("name")->text(),
            "Ana Lima");
  for (const auto& none : {contact("g1@g.us", "Team", std::nullopt),
                           contact("200@s.whatsapp.net", std::nullopt, std::nullopt)}) {
    EXPECT_TRUE(MapEvent("owner", device.get(), none, channel, clock).empty());
  }

  tamsel::events::PushName push{.jid = J("900:2@lid"), .new_push_name = "Bia"};
  EXPECT_EQ(MapOne(push).second.Find("remoteId")->text(), "5511@s.whatsapp.net");
  push.new_push_name.clear();
  EXPECT_TRUE(MapEvent("owner", device.get(), push, channel, clock).empty());
  EXPECT_EQ(MapOne(tamsel::events::Picture{.jid = J("900@lid")}).second.Find("remoteId")->text(),
            "5511@s.whatsapp.net");
}

TEST_F(MapperTest, GroupChangesAndJoins) {
  tamsel::events::GroupInfo change{.jid = J("g1@g.us")};
  change.topic = tamsel::GroupTopic{.topic = "plans"};
  EXPECT_TRUE(MapEvent("owner", device.get(), change, channel, clock).empty()) << "a topic alone";
  change.name = tamsel::GroupName{.name = "Team"};
  change.join = {J("200@s.whatsapp.net"), J("900:3@lid")};
  change.leave = {J("300@s.whatsapp.net")};
  change.promote = {J("200@s.whatsapp.net")};
  change.demote = {J("400@s.whatsapp.net")};
  auto events = MapEvent("owner", device.get(), change, channel, clock);
  EXPECT_EQ(Names(events),
            (std::vector<std::string>{"channel.remote_updated", "channel.membership_added",
                                      "channel.membership_added", "channel.membership_removed",
                                      "channel.membership_added", "channel.membership_added"}));
  auto payload = [&](std::size_t i) {
    return *Must(json::Parse(Must(events[i]->ToJson()))).Find("payload");
  };
  EXPECT_EQ(payload(0).Find("description")->text(), "plans");
  EXPECT_EQ(payload(2).Find("memberId")->text(), "5511@s.whatsapp.net");
  EXPECT_TRUE(payload(4).Find("isAdmin")->boolean());
  EXPECT_FALSE(payload(5).Find("isAdmin")->boolean());

  tamsel::events::JoinedGroup joined;
  joined.group_info.jid = J("g1@g.us");
  joined.group_info.group_name.name = "Team";
  events = MapEvent("owner", device.get(), joined, channel, clock);
  ASSERT_EQ(Names(events),
            (std::vector<std::string>{"channel.remote_updated", "channel.membership_added"}));
  EXPECT_EQ(payload(1).Find("memberId")->text(), "100@s.whatsapp.net");
  auto unpaired = tamsel::Device::New({}, nullptr, nullptr);
  EXPECT_EQ(MapEvent("owner", unpaired.get(), joined, channel, clock).size(), 1u);
}

TEST_F(MapperTest, PresenceChatStateAndSyncCompletion) {
  auto [name, payload] = MapOne(tamsel::events::Presence{.from = J("900@lid")});
  EXPECT_EQ(name, "channel.presence_updated");
  EXPECT_EQ(payload.Find("remoteId")->text(), "5511@s.whatsapp.net");
  EXPECT_EQ(payload.Find("lastSeen"), nullptr);
  EXPECT_EQ(MapOne(tamsel::events::Presence{.from = J("200@s.whatsapp.net"),
                                            .unavailable = true,
                                            .last_seen = Time::FromUnix(1'700'000'000)})
                .second.Find("lastSeen")
                ->text(),
            "1700000000");
  EXPECT_TRUE(MapEvent("owner", device.get(), tamsel::events::Presence{}, channel, clock).empty());

  tamsel::events::ChatPresence typing{.source = {.chat = J("g1@g.us"), .sender = J("900:3@lid")},
                                      .state = "paused"};
  auto chat_state = MapOne(typing).second;
  EXPECT_EQ(chat_state.Find("chatId")->text(), "g1@g.us");
  EXPECT_EQ(chat_state.Find("senderId")->text(), "5511@s.whatsapp.net");
  EXPECT_EQ(chat_state.Find("state")->text(), "paused");

  EXPECT_EQ(MapOne(tamsel::events::AppStateSyncComplete{.name = "regular"}).first,
            "channel.gateway.sync_complete");
  EXPECT_TRUE(MapEvent("owner", device.get(),
                       tamsel::events::AppStateSyncComplete{.name = "regular_high"}, channel, clock)
                  .empty());
}

TEST_F(MapperTest, ReceiptsOfDeliveryAndOfReading) {
  struct Case {
    std::string type;
    std::string name;  // empty: no event
    bool self = false;
  };
  const Case cases[] = {{"", "channel.message_delivered"},
                        {"read", "channel.message_seen"},
                        {"read-self", "channel.message_seen", true},
                        {"played", "channel.message_seen"},
                        {"retry", ""},
                        {"server-error", ""}};
  for (const Case& c : cases) {
    tamsel::events::Receipt receipt{.source = {.chat = J("900@lid"), .sender = J("900:2@lid")},
                                    .message_ids = {"A", "B"},
                                    .timestamp = Time::FromUnix(1'700'000'000),
                                    .type = c.type};
    auto events = MapEvent("owner", device.get(), receipt, channel, clock);
    if (c.name.empty()) {
      EXPECT_TRUE(events.empty()) << c.type;
      continue;
    }
    auto [name, payload] = MapOne(receipt);
    EXPECT_EQ(name, c.name) << c.type;
    EXPECT_EQ(payload.Find("remoteId")->text(), "5511@s.whatsapp.net");
    EXPECT_EQ(payload.Find("senderId")->text(), "5511@s.whatsapp.net");
    EXPECT_EQ(payload.Find("messageIds")->items().size(), 2u);
    EXPECT_EQ(payload.Find("timestamp")->text(), "1700000000");
    // Only a reading says whether the account's own device read it.
    const json::Value* self = payload.Find("self");
    if (c.name == "channel.message_seen") {
      ASSERT_NE(self, nullptr) << c.type;
      EXPECT_EQ(self->boolean(), c.self) << c.type;
    } else {
      EXPECT_EQ(self, nullptr) << c.type;
    }
  }
}

TEST_F(MapperTest, AHistoryChunkGivesItsProgress) {
  auto blob = std::make_shared<hs::HistorySync>();
  blob->set_synctype(hs::HistorySync::RECENT);
  auto [name, payload] = MapOne(tamsel::events::HistorySync{.data = blob});
  EXPECT_EQ(name, "channel.gateway.history_sync");
  EXPECT_EQ(payload.Find("historySyncType")->text(), "recent");
  EXPECT_EQ(payload.Find("percent")->text(), "0");
  EXPECT_TRUE(
      MapEvent("owner", device.get(), tamsel::events::HistorySync{}, channel, clock).empty());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
