// A channel against the sandbox and its phone: pairing by QR code, logging in again after a
// restart, and the events that both leave behind.

#include "gateway/whatsapp/channel.h"

#include <gtest/gtest.h>

#include "gateway/whatsapp/factory.h"
#include "testing/sandbox/phone.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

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

  std::shared_ptr<sandbox::Session> Session(int index) {
    return Must(sandbox_->WaitSession(patience_, index));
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
    EXPECT_OK(codes->Pop(patience_).error().Is(kErrQueueClosed)
                  ? Result<void>()
                  : Result<void>(Fail("the relay stays open after pairing")));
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

TEST_F(ChannelTest, DisconnectEndsAPairingInFlight) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  Stream<QRCodeData> codes = Must(channel->GetQRChannel(patience_));
  Must(codes->Pop(patience_));
  // A second pairing ends the first.
  Stream<QRCodeData> again = Must(channel->GetQRChannel(patience_));
  EXPECT_TRUE(Eventually([&] {
    while (true) {
      auto next = codes->Pop(patience_);
      if (!next) return next.error().Is(kErrQueueClosed);
    }
  }));
  ASSERT_OK(channel->Disconnect());
  EXPECT_TRUE(Eventually([&] {
    while (true) {
      auto next = again->Pop(patience_);
      if (!next) return next.error().Is(kErrQueueClosed);
    }
  }));
  EXPECT_EQ(channel->Status(), ConnectionStatus::kDisconnected);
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

  EXPECT_TRUE(tamsel_channel->HandleEvent(message));
  events_.fail = true;
  EXPECT_FALSE(tamsel_channel->HandleEvent(message));
  EXPECT_TRUE(tamsel_channel->HandleEvent(tamsel::events::Connected{}))
      << "only messages come again";
  ASSERT_OK(channel->Disconnect());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp

namespace ostrel::gateway::whatsapp {
namespace {

TEST_F(ChannelTest, SnapshotAndAvatarStreamsEndOnAnUnpairedChannel) {
  auto factory = NewFactory();
  auto channel = Must(factory->Create(channel_id_, {.owner_id = "owner"}));
  auto snapshot = channel->StreamContactSnapshot(patience_);
  EXPECT_TRUE(snapshot->Pop(patience_).error().Is(kErrQueueClosed));
  auto avatars = channel->HydrateAvatars(patience_, {"1@s.whatsapp.net", "2@s.whatsapp.net"});
  EXPECT_EQ(Must(avatars->Pop(patience_)).avatar_url, "");
  EXPECT_EQ(Must(avatars->Pop(patience_)).remote_id, "2@s.whatsapp.net");
  EXPECT_TRUE(avatars->Pop(patience_).error().Is(kErrQueueClosed));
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
