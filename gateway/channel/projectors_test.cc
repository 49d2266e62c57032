#include "gateway/channel/projectors.h"

#include <gtest/gtest.h>

#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/channel/fixture_test.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kChat = "15552223333@s.whatsapp.net";

class ProjectorTest : public ChannelFixture {
 protected:
  void SetUp() override {
    id_ = ConnectedChannel();
    channel_ = *Uuid::Parse(id_);
    Store(MakeEvent(event_names::kRemoteCreated, channel_, std::string(kOwner),
                    ChannelRemoteCreatedPayload{.channel_id = channel_,
                                                .remote_id = std::string(kChat),
                                                .remote_type = "USER",
                                                .owner_id = std::string(kOwner),
                                                .platform = "WHATSAPP"}));
    Drain();
  }

  void Store(const DomainEventPtr& event) { test::Must(events_.Save({}, event)); }

  DomainEventPtr Received(std::string platform_id, std::int64_t at_seconds) {
    return MakeEvent(event_names::kMessageReceived, channel_, std::string(kOwner),
                     wire::ChannelMessageReceivedPayload{.channel_id = channel_,
                                                         .message_id = std::move(platform_id),
                                                         .internal_message_id = Uuid::Random(),
                                                         .remote_id = std::string(kChat),
                                                         .sender_id = std::string(kChat),
                                                         .author = "HUMAN",
                                                         .timestamp = at_seconds,
                                                         .occurred_at = Time::FromUnix(at_seconds),
                                                         .observed_at = Time::FromUnix(at_seconds),
                                                         .message_type = "TEXT",
                                                         .content = {R"({"text":"hi"})"},
                                                         .platform = "WHATSAPP",
                                                         .owner_id = std::string(kOwner)});
  }

  std::int64_t Published() {
    return Count(
        "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND "
        "name = 'integration.channel_message.received'");
  }
  std::int64_t Unread() { return Count("SELECT unread_message_count FROM gateway_remotes"); }
  std::string Preview() {
    return Text(
        "SELECT COALESCE((SELECT platform_message_id FROM gateway_messages m WHERE m.id = "
        "r.last_message_id), '') FROM gateway_remotes r");
  }

  std::string id_;
  Uuid channel_;
};

TEST_F(ProjectorTest, AMessageDeliveredAgainIsStoredAndCountedOnce) {
  const test::LogCapture log;
  const DomainEventPtr event = Received("A", 100);
  ASSERT_OK(mediator_.Dispatch({}, event));
  // A first delivery is no duplicate, though the message row is written before the message
  // projector runs.
  EXPECT_FALSE(log.Contains("already projected")) << log.Text();
  ASSERT_OK(mediator_.Dispatch({}, event));
  EXPECT_TRUE(log.Contains("message_received already projected (duplicate) channelId=" + id_ +
                           " messageId=A"))
      << log.Text();
  ASSERT_OK(mediator_.Dispatch({}, Received("B", 90)));  // older: counted, not the preview
  const std::string logged = log.Text();
  EXPECT_EQ(logged.find("already projected"), logged.rfind("already projected")) << logged;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages"), 2);
  EXPECT_EQ(Unread(), 2);
  EXPECT_EQ(Preview(), "A");
  EXPECT_EQ(Published(), 2);
}

// The daemon hears of a message once: not again when the same event is delivered again, nor for a
// new event of a message the service delivered again, the account's own messages alike. Its event
// is stored with the row or not at all, so a failure between the two loses nothing.
TEST_F(ProjectorTest, TheDaemonIsToldOfEachMessageOnceAndWithItsRow) {
  const DomainEventPtr first = Received("A", 100);
  ASSERT_OK(mediator_.Dispatch({}, first));
  ASSERT_OK(mediator_.Dispatch({}, first));
  ASSERT_OK(mediator_.Dispatch({}, Received("A", 100)));  // delivered again by the service
  const auto sent = [&](std::string platform_id) {
    return MakeEvent(event_names::kMessageSent, channel_, std::string(kOwner),
                     ChannelMessageSentPayload{.channel_id = channel_,
                                               .message_id = std::move(platform_id),
                                               .internal_message_id = Uuid::Random(),
                                               .remote_id = std::string(kChat),
                                               .occurred_at = Time::FromUnix(101),
                                               .message_type = "TEXT",
                                               .platform = "WHATSAPP",
                                               .owner_id = std::string(kOwner)});
  };
  ASSERT_OK(mediator_.Dispatch({}, sent("OWN")));
  ASSERT_OK(mediator_.Dispatch({}, sent("OWN")));
  EXPECT_EQ(Published(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND "
                  "json_extract(payload, '$.payload.messageId') = 'OWN' AND "
                  "json_extract(payload, '$.payload.fromMe') = 1"),
            1);

  // The outbox refuses the event, as a full disk would: nor is the row kept, nor counted.
  ASSERT_OK(store_->DB().Exec({},
                              "CREATE TRIGGER refuse BEFORE INSERT ON shared_outbox "
                              "WHEN NEW.source = 'integration' "
                              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  const DomainEventPtr refused = Received("B", 102);
  EXPECT_FALSE(mediator_.Dispatch({}, refused));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = 'B'"), 0);
  EXPECT_EQ(Unread(), 1);
  ASSERT_OK(store_->DB().Exec({}, "DROP TRIGGER refuse"));
  ASSERT_OK(mediator_.Dispatch({}, refused));  // the delivery again
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = 'B'"), 1);
  EXPECT_EQ(Unread(), 2);
  EXPECT_EQ(Published(), 3);
}

// A history batch writes rows straight into the table and tells the daemon of none: the message's
// live event, when it comes after, is told once all the same, and neither counted again nor told
// again when delivered again.
TEST_F(ProjectorTest, AMessageWhoseRowTheHistoryWroteFirstIsToldOnceWhenItArrives) {
  ASSERT_OK_AND_ASSIGN(const int inserted, module_.message_projection_repo().UpsertAllIfNew(
                                               {}, {{.id = Uuid::Random().String(),
                                                     .channel_id = id_,
                                                     .remote_id = std::string(kChat),
                                                     .platform_message_id = "H",
                                                     .direction = "RECEIVED",
                                                     .platform = "WHATSAPP",
                                                     .sender_remote_id = std::string(kChat),
                                                     .occurred_at = Time::FromUnix(100),
                                                     .delivered_at = Time::FromUnix(100)}}));
  ASSERT_EQ(inserted, 1);
  const DomainEventPtr live = Received("H", 100);
  ASSERT_OK(mediator_.Dispatch({}, live));
  ASSERT_OK(mediator_.Dispatch({}, live));
  ASSERT_OK(mediator_.Dispatch({}, Received("H", 100)));
  EXPECT_EQ(Published(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages WHERE announced_at IS NOT NULL"), 1);
}

TEST_F(ProjectorTest, AMessageForAChatWithoutARowCreatesNone) {
  const DomainEventPtr stray =
      MakeEvent(event_names::kMessageReceived, channel_, std::string(kOwner),
                wire::ChannelMessageReceivedPayload{.channel_id = channel_,
                                                    .message_id = "S",
                                                    .internal_message_id = Uuid::Random(),
                                                    .remote_id = "elsewhere@s.whatsapp.net",
                                                    .occurred_at = Time::FromUnix(5),
                                                    .platform = "WHATSAPP"});
  ASSERT_OK(mediator_.Dispatch({}, stray));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remotes"), 1);
}

TEST_F(ProjectorTest, DeletingTheLatestMessageFallsBackToTheNewestOneLeft) {
  for (const auto& [id, at] : {std::pair{"A", 10}, {"B", 20}, {"C", 30}}) {
    ASSERT_OK(mediator_.Dispatch({}, Received(id, at)));
  }
  const auto deleted = [&](std::string id) {
    return MakeEvent(event_names::kMessageDeleted, channel_, std::string(kOwner),
                     ChannelMessageDeletedPayload{.channel_id = channel_,
                                                  .message_id = std::move(id),
                                                  .remote_id = std::string(kChat),
                                                  .platform = "WHATSAPP",
                                                  .owner_id = std::string(kOwner)});
  };
  ASSERT_OK(mediator_.Dispatch({}, deleted("C")));
  EXPECT_EQ(Preview(), "B");
  ASSERT_OK(mediator_.Dispatch({}, deleted("A")));  // not the latest: the preview stays
  EXPECT_EQ(Preview(), "B");
  ASSERT_OK(mediator_.Dispatch({}, deleted("B")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remotes WHERE last_message_id IS NULL AND "
                  "last_message_at IS NULL"),
            1);
  // The backfill brings no deleted message back.
  ASSERT_OK(module_.remote_projection_repo().BackfillLastMessagePreview({}, id_));
  EXPECT_EQ(Preview(), "");
}

TEST_F(ProjectorTest, ChatActionsOfTheOwnerReachThePlatformAndTheRow) {
  ASSERT_OK(use_cases_.pin_remote.Execute({}, {id_, std::string(kChat), std::string(kOwner)}));
  ASSERT_OK(use_cases_.mute_remote.Execute({}, {id_, std::string(kChat), std::string(kOwner),
                                                std::numeric_limits<std::int64_t>::max()}));
  ASSERT_OK(
      use_cases_.mark_remote_as_unread.Execute({}, {id_, std::string(kChat), std::string(kOwner)}));
  Drain();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remotes WHERE pinned_at IS NOT NULL AND "
                  "marked_as_unread = 1"),
            1);
  // A mute to the end of time is stored as the last second we keep.
  EXPECT_EQ(Count("SELECT mute_expiration FROM gateway_remotes"), Time::Max().UnixMillis());
  EXPECT_EQ(factory_.Last()->calls(),
            (std::vector<std::string>{
                "PinChat:" + std::string(kChat) + ",true",
                fmt::format("MuteChat:{},true,{}", kChat, std::numeric_limits<std::int64_t>::max()),
                "MarkChatRead:" + std::string(kChat) + ",false"}));

  ASSERT_OK(
      use_cases_.mark_remote_as_seen.Execute({}, {id_, std::string(kChat), std::string(kOwner)}));
  ASSERT_OK(use_cases_.unmute_remote.Execute({}, {id_, std::string(kChat), std::string(kOwner)}));
  Drain();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remotes WHERE marked_as_unread = 0 AND "
                  "unread_message_count = 0 AND mute_expiration IS NULL"),
            1);
}

TEST_F(ProjectorTest, ChatActionsOfAnotherOwnerFindNoChannelAndCallNothing) {
  const auto refused =
      use_cases_.pin_remote.Execute({}, {id_, std::string(kChat), std::string(kOtherOwner)});
  EXPECT_EQ(CodeOf(refused.error()), "INTEGRATION_NOT_FOUND");
  // The owner is asked before the connection: a stranger learns nothing of it.
  factory_.Last()->SetStatus(ConnectionStatus::kConnecting);
  EXPECT_EQ(CodeOf(use_cases_.archive_remote
                       .Execute({}, {id_, std::string(kChat), std::string(kOtherOwner)})
                       .error()),
            "INTEGRATION_NOT_FOUND");
  EXPECT_EQ(
      CodeOf(use_cases_.archive_remote.Execute({}, {id_, std::string(kChat), std::string(kOwner)})
                 .error()),
      "INTEGRATION_NOT_CONNECTED");
  EXPECT_EQ(
      CodeOf(use_cases_.archive_remote.Execute({}, {"channel", "x", std::string(kOwner)}).error()),
      "REMOTE_INVALID_PARAMS");
  EXPECT_TRUE(factory_.Last()->calls().empty());
}

TEST_F(ProjectorTest, AnUpdateOfAChatWithoutARowMakesAStubFromTheChannel) {
  ASSERT_OK(mediator_.Dispatch(
      {}, MakeEvent(event_names::kRemoteUpdated, channel_, std::string(kOwner),
                    ChannelRemoteUpdatedPayload{.channel_id = channel_,
                                                .remote_id = "g@g.us",
                                                .type = "GROUP",
                                                .name = "Team",
                                                .owner_id = std::string(kOwner)})));
  EXPECT_EQ(Text("SELECT name || '/' || platform FROM gateway_remotes WHERE remote_id = 'g@g.us'"),
            "Team/WHATSAPP");
  const Uuid unknown = Uuid::Random();
  const auto failed = mediator_.Dispatch(
      {}, MakeEvent(event_names::kRemoteUpdated, unknown, std::string(kOwner),
                    ChannelRemoteUpdatedPayload{
                        .channel_id = unknown, .remote_id = "x", .type = "USER"}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("cannot resolve platform for stub remote"),
            std::string::npos);
}

// A device linked later learns the account's settings before its chats have rows: a pin, an
// archive or a mute makes the row they need, of the kind its address names; an unpin of a chat
// without a row makes none, nor does a setting of a bare number.
TEST_F(ProjectorTest, ASettingOfAChatWithoutARowMakesTheRowItNeeds) {
  const auto state = [&](std::string_view name, std::string remote) {
    return MakeEvent(name, channel_, std::string(kOwner),
                     ChannelRemoteStatePayload{.channel_id = channel_,
                                               .remote_id = std::move(remote),
                                               .at = Time::FromUnix(1'700'000'000),
                                               .owner_id = std::string(kOwner)});
  };
  ASSERT_OK(mediator_.Dispatch({}, state(event_names::kRemotePinned, "g@g.us")));
  ASSERT_OK(mediator_.Dispatch({}, state(event_names::kRemoteArchived, "5@s.whatsapp.net")));
  ASSERT_OK(mediator_.Dispatch(
      {}, MakeEvent(event_names::kRemoteMuted, channel_, std::string(kOwner),
                    ChannelRemoteMutedPayload{.channel_id = channel_,
                                              .remote_id = "6@s.whatsapp.net",
                                              .at = Time::FromUnix(1'700'000'000),
                                              .owner_id = std::string(kOwner)})));
  ASSERT_OK(mediator_.Dispatch({}, state(event_names::kRemoteUnpinned, "7@s.whatsapp.net")));
  // A bare number, as a chat action's caller may give it, names no row of its own.
  ASSERT_OK(mediator_.Dispatch({}, state(event_names::kRemotePinned, "8")));
  EXPECT_EQ(Text("SELECT group_concat(remote_id || ' ' || type || ' ' || platform || ' ' || "
                 "(pinned_at IS NOT NULL) || archived || (mute_expiration IS NOT NULL), ', ') "
                 "FROM (SELECT * FROM gateway_remotes WHERE remote_id != '" +
                 std::string(kChat) + "' ORDER BY remote_id)"),
            "5@s.whatsapp.net USER WHATSAPP 010, 6@s.whatsapp.net USER WHATSAPP 001, "
            "g@g.us GROUP WHATSAPP 100");
}

}  // namespace
}  // namespace ostrel::gateway
