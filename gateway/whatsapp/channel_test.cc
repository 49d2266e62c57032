// A channel against the sandbox and its phone: pairing by QR code, logging in again after a
// restart, and the events that both leave behind.

#include "gateway/whatsapp/channel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "gateway/channel/channel_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "gateway/whatsapp/factory.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/phone_history.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

using test::Eventually;
using test::Must;

class RecordingEvents final : public DomainEventRepository {
 public:
  Result<void> Save(const Context& ctx, const DomainEventPtr& event) override {
    return SaveAll(ctx, {event});
  }
  Result<void> SaveAll(const Context&, const std::vector<DomainEventPtr>& events) override {
    const std::lock_guard lock(mutex_);
    if (fail) return Fail("database is full");
    for (const auto& event : events) names_.push_back(event->GetEventName());
    return {};
  }
  int Count(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count(names_, name));
  }

  std::atomic<bool> fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // guarded by mutex_
};

class ChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<TamselChannelFactory> NewFactory() {
    tamsel::ServiceSettings service{.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()};
    auto factory = std::make_unique<TamselChannelFactory>(store_, service);
    factory->SetRepositories({.domain_events = &events_});
    return factory;
  }

  // Reads the codes still to come; true once the relay closes.
  bool ClosesAfterItsCodes(const Stream<QRCodeData>& codes) {
    while (true) {
      auto next = codes->Pop(patience_);
      if (!next) return next.error().Is(kErrQueueClosed);
    }
  }

  std::shared_ptr<sandbox::Session> Session(int index) {
    return Must(sandbox_->WaitSession(patience_, index));
  }

  // Pairs `channel` by the phone's scan of its first code; connected once this returns.
  void Pair(Channel& channel) {
    Stream<QRCodeData> codes = Must(channel.GetQRChannel(patience_));
    ASSERT_OK(phone_.Scan(*Session(0), Must(codes->Pop(patience_)).code));
    ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(0)));
    ASSERT_TRUE(Eventually([&] { return channel.Status() == ConnectionStatus::kConnected; }));
  }

  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, Must(tamsel::ParseJID("4917012345:4@s.whatsapp.net")),
                        Must(tamsel::ParseJID("777:4@lid"))};
  test::TempDir dir_;
  TamselStore store_ = Must(NewTamselStore({}, dir_ / "gateway.db", "ERROR"));
  RecordingEvents events_;
  const Context patience_ = Context().WithTimeout(test::kPatience);
  const Uuid channel_id_ = Uuid::Random();
};

TEST_F(ChannelTest, PairsByQRCodeAndLogsInAgainAfterARestart) {
  {
    auto factory = NewFactory();
    auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
    EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
    EXPECT_EQ(channel->GetOwnerRemoteID(), "");

    Stream<QRCodeData> codes = Must(channel->GetQRChannel(patience_));
    QRCodeData first = Must(codes->Pop(patience_));
    EXPECT_FALSE(first.code.empty());
    EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway_platform_event") == 1; }));

    ASSERT_OK(phone_.Scan(*Session(0), first.code));
    ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(0)));
    EXPECT_TRUE(Eventually([&] { return channel->Status() == ConnectionStatus::kConnected; }));
    EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway_connected") == 1; }));
    EXPECT_TRUE(test::FailsWith(channel->GetQRChannel(patience_), kErrAlreadyLoggedIn));
    EXPECT_EQ(channel->GetOwnerRemoteID(), "4917012345@s.whatsapp.net");
    EXPECT_EQ(channel->GetDeviceID(), "4917012345:4@s.whatsapp.net");
    // The relay of codes ends once the device is paired.
    EXPECT_TRUE(test::FailsWith(codes->Pop(patience_), kErrQueueClosed));
    ASSERT_OK(channel->Disconnect());
    EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
  }

  // A restart: the stored device, found from the address without device number, logs in.
  auto factory = NewFactory();
  auto channel = Must(factory->Create(
      channel_id_, {.owner_remote_id = "4917012345@s.whatsapp.net", .owner_id = "owner"}));
  ASSERT_OK(channel->Connect(patience_));
  EXPECT_TRUE(Eventually([&] { return channel->Status() == ConnectionStatus::kConnected; }));
  EXPECT_EQ(events_.Count("channel.gateway_platform_event"), 1) << "no new code";

  // A second channel on the same phone does not take over the first one's device.
  auto other = Must(factory->Create(
      Uuid::Random(), {.owner_remote_id = "4917012345@s.whatsapp.net", .owner_id = "owner"}));
  EXPECT_EQ(other->GetDeviceID(), "");
  ASSERT_OK(other->Disconnect());

  // After a logout the channel pairs again, with a fresh device.
  ASSERT_OK(channel->Logout(patience_));
  EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
  Stream<QRCodeData> codes = Must(channel->GetQRChannel(patience_));
  EXPECT_FALSE(Must(codes->Pop(patience_)).code.empty());
  EXPECT_EQ(channel->GetDeviceID(), "");
  ASSERT_OK(channel->Disconnect());
}

// A device row that cannot be read hides no device stored before it: after a restart the
// account's device is still found by its user, and pairing again still purges a stale device.
// The list that start-up stores its decisions from fails instead of leaving rows out.
TEST_F(ChannelTest, ABadDeviceRowHidesNoDeviceBeforeIt) {
  {
    auto factory = NewFactory();
    auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
    ASSERT_NO_FATAL_FAILURE(Pair(*channel));
    ASSERT_OK(channel->Disconnect());
  }
  // After the paired device, last: one with a broken key.
  const auto add_broken_last = [&] {
    const std::string broken = "4917012345:9@s.whatsapp.net";
    Must(store_.db->Exec({}, "DELETE FROM tamsel_device WHERE jid = ?1", broken));
    tamsel::sqlstore::test::AddDeviceRow(*store_.db, broken);
    Must(store_.db->Exec({}, "UPDATE tamsel_device SET adv_key = x'0102' WHERE jid = ?1", broken));
    ASSERT_FALSE(store_.container->GetAllDevices({}));
  };
  add_broken_last();

  auto factory = NewFactory();
  auto channel = Must(factory->Create(
      channel_id_, {.owner_remote_id = "4917012345@s.whatsapp.net", .owner_id = "owner"}));
  EXPECT_EQ(channel->GetDeviceID(), "4917012345:4@s.whatsapp.net");
  EXPECT_FALSE(factory->LinkedDevices({}, "4917012345@s.whatsapp.net"));
  ASSERT_OK(channel->Connect(patience_));
  EXPECT_TRUE(Eventually([&] { return channel->Status() == ConnectionStatus::kConnected; }));
  // A stale device of the same account before the broken one: found by the user too, it would
  // have made the channel's own ambiguous.
  tamsel::sqlstore::test::AddDeviceRow(*store_.db, "4917012345:7@s.whatsapp.net");
  add_broken_last();

  ASSERT_OK(channel->Logout(patience_));
  Must(channel->GetQRChannel(patience_));
  const auto stale = [&] {
    return Must(store_.db->QueryRow<std::int64_t>(
                    {}, "SELECT count(*) FROM tamsel_device WHERE jid = ?1",
                    std::string("4917012345:7@s.whatsapp.net")))
        .value();
  };
  EXPECT_EQ(stale(), 0);
  ASSERT_OK(channel->Disconnect());
}

TEST_F(ChannelTest, DisconnectEndsAPairingInFlight) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  Stream<QRCodeData> codes = Must(channel->GetQRChannel(patience_));
  const std::string first = Must(codes->Pop(patience_)).code;
  EXPECT_EQ(channel->Status(), ConnectionStatus::kConnecting);
  // A second request joins the pairing under way: the code shown now, not a pairing of its own.
  Stream<QRCodeData> again = Must(channel->GetQRChannel(patience_));
  EXPECT_EQ(Must(again->Pop(patience_)).code, first);
  ASSERT_OK(channel->Disconnect());
  EXPECT_TRUE(ClosesAfterItsCodes(codes));
  EXPECT_TRUE(ClosesAfterItsCodes(again));
  EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
  EXPECT_EQ(events_.Count("channel.gateway_disconnected"), 0);
}

TEST_F(ChannelTest, AFailedSaveOfAMessageIsReportedSoItIsNotAcknowledged) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  auto* tamsel_channel = static_cast<TamselChannel*>(channel.get());
  WAWebProtobufsE2E::Message text;
  tamsel::events::Message message;
  message.info.source = {.chat = Must(tamsel::ParseJID("200@s.whatsapp.net")),
                         .sender = Must(tamsel::ParseJID("200@s.whatsapp.net"))};
  message.info.id = "M1";
  message.message = &text;
  text.set_conversation("hi");

  EXPECT_TRUE(tamsel_channel->HandleEvent(message, 1));
  events_.fail = true;
  EXPECT_FALSE(tamsel_channel->HandleEvent(message, 1));
  EXPECT_TRUE(tamsel_channel->HandleEvent(tamsel::events::Connected{}, 1))
      << "only messages come again";
  ASSERT_OK(channel->Disconnect());
}

// A connection event that cannot be stored is not lost: once the database writes again, the
// channel stores the latest, the one of its live status; one that a later event replaced is never
// stored, and only the end of the channel ends the wait.
TEST_F(ChannelTest, AConnectionEventThatCouldNotBeStoredIsStoredOnceTheDatabaseWritesAgain) {
  const auto retry = std::chrono::milliseconds(10);
  auto channel = std::make_shared<TamselChannel>(
      channel_id_, ChannelConfig{.owner_id = "owner"}, store_.container->NewDevice(),
      ChannelDeps{.container = store_.container,
                  .domain_events = &events_,
                  .service = {.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()},
                  .store_retry_interval = retry});
  const auto stored = [&] {
    return fmt::format("{} connected, {} disconnected", events_.Count("channel.gateway_connected"),
                       events_.Count("channel.gateway_disconnected"));
  };
  events_.fail = true;
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Disconnected{}, 1));
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Connected{}, 2));
  std::this_thread::sleep_for(10 * retry);  // tries that fail
  EXPECT_EQ(stored(), "0 connected, 0 disconnected");
  events_.fail = false;
  EXPECT_TRUE(Eventually([&] { return stored() == "1 connected, 0 disconnected"; })) << stored();

  // An event stored in its time replaces the one that waits.
  events_.fail = true;
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Disconnected{}, 2));
  events_.fail = false;
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Connected{}, 3));
  std::this_thread::sleep_for(10 * retry);
  EXPECT_EQ(stored(), "2 connected, 0 disconnected");

  // Kept across a disconnect, which leaves the channel to connect again, and dropped only with
  // the channel.
  events_.fail = true;
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Disconnected{}, 3));
  ASSERT_OK(channel->Disconnect());
  events_.fail = false;
  EXPECT_TRUE(Eventually([&] { return stored() == "2 connected, 1 disconnected"; })) << stored();
  events_.fail = true;
  EXPECT_TRUE(channel->HandleEvent(tamsel::events::Connected{}, 4));
  channel.reset();
  events_.fail = false;
  std::this_thread::sleep_for(10 * retry);
  EXPECT_EQ(stored(), "2 connected, 1 disconnected");
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

TEST_F(ChannelTest, SnapshotAndAvatarStreamsEndOnAnUnpairedChannel) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  auto snapshot = channel->StreamContactSnapshot(patience_);
  EXPECT_TRUE(test::FailsWith(snapshot->Pop(patience_), kErrQueueClosed));
  auto avatars = channel->HydrateAvatars(patience_, {"1@s.whatsapp.net", "2@s.whatsapp.net"});
  EXPECT_EQ(Must(avatars->Pop(patience_)).avatar_url, "");
  EXPECT_EQ(Must(avatars->Pop(patience_)).remote_id, "2@s.whatsapp.net");
  EXPECT_TRUE(test::FailsWith(avatars->Pop(patience_), kErrQueueClosed));
  ASSERT_OK(channel->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

TEST_F(ChannelTest, ABadRecipientSendsNothing) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  auto sent = channel->SendMessage(
      patience_, {.to = "a@b@c", .message_type = "TEXT", .content = SendTextContent{.text = "x"}});
  EXPECT_TRUE(test::FailsWith(sent, kErrInvalidRemoteId));
  EXPECT_TRUE(test::ErrorText(sent).starts_with("invalid remote_id: "));
  EXPECT_EQ(events_.Count("channel.message_sent"), 0);
  ASSERT_OK(channel->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

// One paired channel: its presence, lookups and the phone's app state all go through the one
// client the channel runs.
TEST_F(ChannelTest, APairedChannelServesPresenceLookupsAndAppStateThroughItsClient) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  ASSERT_NO_FATAL_FAILURE(Pair(*channel));
  std::shared_ptr<sandbox::Session> session = Session(1);

  // Chat state: recording is composing with audio; a bad address fails before the state is read.
  ASSERT_OK(channel->SendChatPresence(patience_, "4915550001", "recording"));
  const tamsel::Node state = Must(session->WaitFor(
      patience_, [](const tamsel::Node& node) { return node.tag == "chatstate"; }));
  ASSERT_EQ(state.GetChildren().size(), 1u);
  EXPECT_EQ(state.GetChildren()[0].tag, "composing");
  EXPECT_EQ(tamsel::AttrGetter(state.GetChildren()[0]).OptionalString("media"), "audio");
  // The address is checked first, and is the caller's mistake.
  EXPECT_TRUE(test::FailsWith(channel->SendChatPresence(patience_, "a@b@c", "typing"),
                              kErrInvalidRemoteId));
  EXPECT_EQ(test::ErrorText(channel->SetPresence(patience_, "COMPOSING")),
            "unknown presence: COMPOSING");

  // A group whose member is known by LID is reported with the phone number and its name.
  sandbox_->Handle("iq:w:g2", [](sandbox::Session& s, const tamsel::Node& query) {
    s.Send(sandbox::IQResult(
        query,
        std::vector{tamsel::MakeNode(
            "group",
            {{"id", std::string("120363-1")},
             {"subject", std::string("Team")},
             {"creator", Must(tamsel::ParseJID("4915550001@s.whatsapp.net"))},
             {"creation", std::string("1700000000")}},
            std::vector{tamsel::MakeNode("participant", {{"jid", Must(tamsel::ParseJID("777@lid"))},
                                                         {"type", std::string("superadmin")}})})}));
  });
  ASSERT_OK(Must(store_.container->GetFirstDevice({}))
                ->Contacts()
                ->PutPushName({}, Must(tamsel::ParseJID("4917012345@s.whatsapp.net")), "Me"));
  GroupInfo group = Must(channel->GetGroupInfo(patience_, "120363-1@g.us"));
  EXPECT_EQ(group.name, "Team");
  ASSERT_EQ(group.participants.size(), 1u);
  EXPECT_EQ(group.participants[0].id, "4917012345@s.whatsapp.net");
  EXPECT_EQ(group.participants[0].name, "Me");
  EXPECT_TRUE(group.participants[0].is_super_admin);
  auto contact = Must(channel->GetIndividualContactInfo(patience_, "4917012345"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->jid, "4917012345") << "the caller's text";
  EXPECT_EQ(contact->push_name, "Me");
  EXPECT_FALSE(Must(channel->GetIndividualContactInfo(patience_, "4915550009")));
  // No picture answer: no URL, and no error.
  EXPECT_EQ(Must(channel->GetProfilePicture(patience_, "4915550001")), "");

  // The number check answers each number asked, in the order asked, however the service
  // answers: here backwards, once for a number asked twice, without the numbers that are not on
  // it, and the first one again, contradicting itself the second time.
  sandbox_->Handle("iq:usync", [](sandbox::Session& s, const tamsel::Node& query) {
    std::vector<std::string> asked;
    for (const tamsel::Node& user : query.GetChildByTag({"usync", "list"}).GetChildren()) {
      asked.push_back(ToString(*user.GetChildByTag({"contact"}).BytesContent()));
    }
    const auto answer = [](const std::string& typed, bool in) {
      const std::string digits = typed.substr(0, typed.find('@'));
      return tamsel::MakeNode(
          "user", {{"jid", tamsel::NewJID(digits, tamsel::kUserServer)}},
          std::vector{tamsel::MakeNode("contact", {{"type", std::string(in ? "in" : "out")}},
                                       ToBytes(typed))});
    };
    std::vector<tamsel::Node> users;
    std::set<std::string> answered;
    for (auto typed = asked.rbegin(); typed != asked.rend(); ++typed) {
      if (!typed->starts_with('0') && answered.insert(*typed).second) {
        users.push_back(answer(*typed, true));
      }
    }
    users.push_back(answer(asked.front(), false));
    s.Send(sandbox::IQResult(
        query, std::vector{
                   tamsel::MakeNode("usync", query.GetChildByTag({"usync"}).attrs,
                                    std::vector{tamsel::MakeNode("list", {}, std::move(users))})}));
  });
  const std::vector<ContactValidation> checked = Must(channel->CheckIsOnPlatform(
      patience_, {"4915550003", "0100", "4915550001", "4915550001", "0200"}));
  std::vector<std::string> seen;
  for (const ContactValidation& each : checked) {
    seen.push_back(fmt::format("{} {} {}", each.identifier, each.is_on_platform, each.platform_id));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"4915550003 true 4915550003@s.whatsapp.net", "0100 false ",
                                      "4915550001 true 4915550001@s.whatsapp.net",
                                      "4915550001 true 4915550001@s.whatsapp.net", "0200 false "}));

  // The phone changed the account's app state: the client syncs it and the channel hears of it.
  sandbox_->Handle("iq:w:sync:app:state", [](sandbox::Session& s, const tamsel::Node& query) {
    s.Send(sandbox::IQResult(
        query,
        std::vector{tamsel::MakeNode(
            "sync", {},
            std::vector{tamsel::MakeNode("collection", {{"name", std::string("regular")}})})}));
  });
  session->Send(tamsel::MakeNode(
      "notification", {{"type", std::string("server_sync")}, {"id", std::string("n1")}},
      std::vector{tamsel::MakeNode(
          "collection", {{"name", std::string("regular")}, {"version", std::string("1")}})}));
  EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway.sync_complete") == 1; }));
  ASSERT_OK(channel->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

// A history chunk becomes rows of the messages table; the same chunk again stores nothing more
// and announces nothing more than its progress.
TEST_F(ChannelTest, AHistoryChunkIsStoredOnceHoweverOftenItComes) {
  test::TempDir gateway_dir;
  auto gateway_store = Must(NewSqliteStore({}, gateway_dir.path()));
  SqliteMessageProjectionRepository messages(*gateway_store);
  SqliteRemoteProjectionRepository remotes(*gateway_store);
  auto factory = NewFactory();
  factory->SetRepositories({.domain_events = &events_, .messages = &messages, .remotes = &remotes});
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  auto* tamsel_channel = static_cast<TamselChannel*>(channel.get());

  auto chunk = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  auto* conversation = chunk->add_conversations();
  conversation->set_id("4915550001@s.whatsapp.net");
  for (const char* id : {"H1", "H2"}) {
    auto* info = conversation->add_messages()->mutable_message();
    info->mutable_key()->set_id(id);
    info->mutable_message()->set_conversation("earlier");
  }
  const auto stored = [&] {
    return *Must(gateway_store->DB().QueryRow<std::int64_t>(
        {}, "SELECT COUNT(*) FROM gateway_messages WHERE channel_id = ?1", channel_id_.String()));
  };
  EXPECT_TRUE(tamsel_channel->HandleEvent(tamsel::events::HistorySync{.data = chunk}, 1));
  EXPECT_TRUE(Eventually([&] { return events_.Count("channel.messages_synced") == 1; }));
  EXPECT_EQ(stored(), 2);
  EXPECT_TRUE(tamsel_channel->HandleEvent(tamsel::events::HistorySync{.data = chunk}, 1));
  EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway.history_sync") == 2; }));
  ASSERT_OK(channel->Disconnect());  // joins the batch
  EXPECT_EQ(stored(), 2);
  EXPECT_EQ(events_.Count("channel.messages_synced"), 1);
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

// A channel whose client reaches the phone's history, with the messages table it fills.
class PhoneHistoryTest : public ChannelTest {
 protected:
  PhoneHistoryTest() {
    factory_.SetRepositories(
        {.domain_events = &events_, .messages = &messages_, .remotes = &remotes_});
  }

  // A chunk of one chat's earlier messages, with these ids.
  static WAWebProtobufsHistorySync::HistorySync Chunk(
      WAWebProtobufsHistorySync::HistorySync::HistorySyncType type,
      std::initializer_list<const char*> ids) {
    WAWebProtobufsHistorySync::HistorySync chunk;
    chunk.set_synctype(type);
    chunk.set_progress(100);
    auto* conversation = chunk.add_conversations();
    conversation->set_id("4915550001@s.whatsapp.net");
    for (const char* id : ids) {
      auto* info = conversation->add_messages()->mutable_message();
      info->mutable_key()->set_remotejid(conversation->id());
      info->mutable_key()->set_id(id);
      info->mutable_message()->set_conversation("from last year");
    }
    return chunk;
  }

  std::int64_t Stored() {
    return *Must(gateway_store_->DB().QueryRow<std::int64_t>(
        {}, "SELECT COUNT(*) FROM gateway_messages WHERE channel_id = ?1", channel_id_.String()));
  }

  // Scans the channel's first code with the phone, on the session that shows it.
  void Pair(Channel& channel) {
    Stream<QRCodeData> codes = Must(channel.GetQRChannel(patience_));
    const QRCodeData code = Must(codes->Pop(patience_));
    std::shared_ptr<sandbox::Session> pairing = Session(sandbox_->session_count() - 1);
    ASSERT_OK(phone_.Scan(*pairing, code.code));
    ASSERT_OK(phone_.AwaitConfirmation(patience_, *pairing));
    ASSERT_TRUE(Eventually([&] { return network_.linked_devices().size() == 1; }));
  }

  const std::unique_ptr<test::TestAuthority> authority_ = Must(test::TestAuthority::New());
  sandbox::Network network_{*sandbox_, Must(tamsel::ParseJID("4917012345@s.whatsapp.net")),
                            Must(tamsel::ParseJID("777@lid")), phone_.identity()};
  const std::unique_ptr<sandbox::PhoneHistory> history_ =
      Must(sandbox::PhoneHistory::Start(*sandbox_, network_, *authority_));
  test::TempDir gateway_dir_;
  const std::unique_ptr<SqliteStore> gateway_store_ = Must(NewSqliteStore({}, gateway_dir_.path()));
  SqliteMessageProjectionRepository messages_{*gateway_store_};
  SqliteRemoteProjectionRepository remotes_{*gateway_store_};
  TamselChannelFactory factory_{store_,
                                {.url = sandbox_->url(),
                                 .cert_root_key = sandbox_->root_key(),
                                 .ca_file = authority_->ca_file()}};
};

// The phone's history, sent after pairing, reaches the messages table through the channel's
// client; the same history again adds no row and no second announcement.
TEST_F(PhoneHistoryTest, ThePhonesHistoryIsStoredOnce) {
  auto channel = Must(factory_.Create(channel_id_, {.owner_id = "owner"}));
  Pair(*channel);
  const auto chunk =
      Chunk(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP, {"OLD1", "OLD2"});
  Must(history_->Send(patience_, chunk));
  EXPECT_TRUE(
      Eventually([&] { return Stored() == 2 && events_.Count("channel.messages_synced"); }));
  Must(history_->Send(patience_, chunk));
  EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway.history_sync") == 2; }));
  ASSERT_OK(channel->Disconnect());  // joins the batches
  EXPECT_EQ(Stored(), 2);
  EXPECT_EQ(events_.Count("channel.messages_synced"), 1);
}

// One channel object through connections that come and go: connected before it was paired and
// disconnected, it still pairs by QR code and stores the phone's history; disconnected and
// connected again, it stores the history that comes next.
TEST_F(PhoneHistoryTest, AChannelConnectedAgainStillPairsAndStoresHistory) {
  auto channel = Must(factory_.Create(channel_id_, {.owner_id = "owner"}));
  ASSERT_OK(channel->Connect(patience_));
  // The codes that connection was offered are handled (their request answered) before it ends:
  // codes of a connection that has ended can still reach the next pairing, which this test is
  // not about.
  ASSERT_OK(Session(0)->WaitFor(patience_, [](const tamsel::Node& node) {
    return node.tag == "iq" && tamsel::AttrGetter(node).OptionalString("type") == "result";
  }));
  ASSERT_OK(channel->Disconnect());

  Pair(*channel);
  ASSERT_TRUE(Eventually([&] { return channel->Status() == ConnectionStatus::kConnected; }));
  Must(history_->Send(
      patience_, Chunk(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP, {"H1", "H2"})));
  EXPECT_TRUE(
      Eventually([&] { return Stored() == 2 && events_.Count("channel.messages_synced") == 1; }));

  ASSERT_OK(channel->Disconnect());
  ASSERT_OK(channel->Connect(patience_));
  ASSERT_TRUE(Eventually([&] { return channel->Status() == ConnectionStatus::kConnected; }));
  Must(history_->Send(patience_, Chunk(WAWebProtobufsHistorySync::HistorySync::RECENT, {"H3"})));
  EXPECT_TRUE(
      Eventually([&] { return Stored() == 3 && events_.Count("channel.messages_synced") == 2; }));
  ASSERT_OK(channel->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

// A pairing that nobody scans ends by itself, when its codes run out or its time does: the
// channel then stores a disconnection, so that it does not stay "CONNECTING" for good. One that
// Disconnect or a new pairing ends stores none (DisconnectEndsAPairingInFlight).
TEST_F(ChannelTest, APairingNobodyScansEndsInADisconnection) {
  struct Case {
    std::string_view name;
    Duration pairing_timeout;
    tamsel::QRTimings codes;
  };
  const Case cases[] = {
      {"codes run out", std::chrono::seconds(180), {.first = 20ms, .later = 20ms}},
      {"time runs out", 300ms, {}},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = std::make_shared<TamselChannel>(
        Uuid::Random(), ChannelConfig{.owner_id = "owner"}, store_.container->NewDevice(),
        ChannelDeps{.container = store_.container,
                    .domain_events = &events_,
                    .service = {.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()},
                    .pairing_timeout = c.pairing_timeout,
                    .qr_timings = c.codes});
    Stream<QRCodeData> codes = Must(channel->GetQRChannel(patience_));
    EXPECT_FALSE(Must(codes->Pop(patience_)).code.empty());
    EXPECT_TRUE(ClosesAfterItsCodes(codes));
    ++ended;
    EXPECT_TRUE(Eventually([&] { return events_.Count("channel.gateway_disconnected") == ended; }));
    EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
    ASSERT_OK(channel->Disconnect());
  }
}

// Each channel records the device it pairs, resumes exactly that one, and forgets it when it logs
// out; a pairing of the same phone leaves the devices that other channels record alone.
TEST_F(ChannelTest, AChannelRecordsItsOwnDeviceAndAPairingSparesTheOthers) {
  std::unique_ptr<SqliteStore> gateway = Must(NewSqliteStore({}, dir_ / "gateway"));
  SqliteUnitOfWork uow(gateway->DB(), nullptr);
  SqliteChannelRepository channels(*gateway, events_, uow);
  const auto stored = [&](std::string name) {
    entities::Channel channel =
        Must(entities::NewChannel({.name = std::move(name), .platform = "WHATSAPP"}));
    EXPECT_OK(channels.Save({}, channel));
    return channel.id.UUID();
  };
  const auto device_of = [&](const Uuid& id) {
    return Must(channels.Find({}, id.String()))->device_id.value_or("unset");
  };
  const Uuid first = stored("first");
  const Uuid second = stored("second");
  auto factory = NewFactory();
  factory->SetRepositories({.domain_events = &events_, .channels = &channels});
  constexpr std::string_view kAccount = "4917012345@s.whatsapp.net";

  auto paired = Must(factory->Create(first, {.owner_id = "owner", .device_id = ""}));
  ASSERT_NO_FATAL_FAILURE(Pair(*paired));
  EXPECT_EQ(device_of(first), "4917012345:4@s.whatsapp.net");
  ASSERT_OK(paired->Disconnect());
  paired.reset();  // no longer live: only its record keeps its device

  // The second channel of the phone pairs a device of its own.
  phone_.set_device(Must(tamsel::ParseJID("4917012345:5@s.whatsapp.net")),
                    Must(tamsel::ParseJID("777:5@lid")));
  auto other = Must(factory->Create(
      second, {.owner_remote_id = std::string(kAccount), .owner_id = "owner", .device_id = ""}));
  Stream<QRCodeData> codes = Must(other->GetQRChannel(patience_));
  ASSERT_OK(phone_.Scan(*Session(2), Must(codes->Pop(patience_)).code));
  ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(2)));
  ASSERT_TRUE(Eventually([&] { return other->Status() == ConnectionStatus::kConnected; }));
  EXPECT_EQ(device_of(second), "4917012345:5@s.whatsapp.net");
  EXPECT_EQ(device_of(first), "4917012345:4@s.whatsapp.net");

  // The first resumes its own device, not the newer one of the same phone.
  auto resumed = Must(factory->Create(first, {.owner_remote_id = std::string(kAccount),
                                              .owner_id = "owner",
                                              .device_id = device_of(first)}));
  EXPECT_EQ(resumed->GetDeviceID(), "4917012345:4@s.whatsapp.net");
  ASSERT_OK(resumed->Disconnect());

  ASSERT_OK(other->Logout(patience_));
  EXPECT_EQ(device_of(second), "");
  ASSERT_OK(other->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
