#include "gateway/channel/integration_handlers.h"

#include <gtest/gtest.h>

#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/channel/fixture_test.h"
#include "testing/support/fake_clock.h"

namespace ostrel::gateway {
namespace {

using namespace std::chrono_literals;

class HandlerTest : public ChannelFixture {
 protected:
  DomainEventPtr Connected(const Uuid& channel) {
    return MakeEvent(
        event_names::kGatewayConnected, channel, std::string(kOwner),
        wire::ChannelConnectedPayload{
            .channel_id = channel, .platform = "WHATSAPP", .owner_id = std::string(kOwner)});
  }
  std::int64_t Published(std::string_view name) {
    return Count(fmt::format(
        "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND name = '{}'", name));
  }
  // The daemon was told of one connection event, `name`, or with `name` empty of none.
  void ExpectToldOnly(std::string_view name) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND "
                    "name LIKE 'integration.channel.%connected'"),
              name.empty() ? 0 : 1);
    if (!name.empty()) {
      EXPECT_EQ(Published(name), 1);
    }
  }
};

TEST_F(HandlerTest, AConnectionKeepsTheStoredAccountWhenTheLiveChannelKnowsNoneYet) {
  const std::string id = ConnectedChannel();
  const Uuid channel = *Uuid::Parse(id);
  ASSERT_OK(store_->DB().Exec({}, "UPDATE gateway_channels SET status = 'DISCONNECTED'"));
  // The live channel was made for an unlinked account: it knows no account of its own.
  module_.registry().Remove(channel);
  ChannelPtr live = test::Must(module_.registry().Register({}, channel, {}));
  static_cast<FakeChannel&>(*live).SetStatus(ConnectionStatus::kConnected);
  ASSERT_OK(mediator_.Dispatch({}, Connected(channel)));
  EXPECT_EQ(Text("SELECT status || ' ' || owner_remote_id FROM gateway_channels"),
            "CONNECTED 15550001111@s.whatsapp.net");
  EXPECT_EQ(Published("integration.channel.connected"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.sync_started'"), 1);
}

// A connection event delivered again, or overtaken by a later change, sets the row to what the
// live channel says, and the daemon is not told of it again.
TEST_F(HandlerTest, AConnectionEventTheLiveChannelHasMovedPastStoresTheLiveStatus) {
  const std::string id = ConnectedChannel();
  const Uuid channel = *Uuid::Parse(id);
  // Each made when it is dispatched: one older than what the row records is another case.
  const auto disconnected = [&] {
    return MakeEvent(
        event_names::kGatewayDisconnected, channel, std::string(kOwner),
        wire::ChannelDisconnectedPayload{
            .channel_id = channel, .platform = "WHATSAPP", .owner_id = std::string(kOwner)});
  };
  const auto connected = [&] { return Connected(channel); };
  FakeChannel& live = static_cast<FakeChannel&>(*module_.registry().Get(channel));
  const auto stored = [&] { return Text("SELECT status FROM gateway_channels"); };
  const struct Case {
    ConnectionStatus live;
    std::function<DomainEventPtr()> event;
    std::string_view stored;
    std::string_view published;  // the integration event told, or none
  } cases[] = {
      {ConnectionStatus::kConnected, disconnected, "CONNECTED", ""},
      {ConnectionStatus::kDisconnected, connected, "DISCONNECTED", ""},
      {ConnectionStatus::kConnecting, connected, "CONNECTED", "integration.channel.connected"},
      {ConnectionStatus::kDisconnected, disconnected, "DISCONNECTED",
       "integration.channel.disconnected"},
  };
  for (const Case& c : cases) {
    const DomainEventPtr event = c.event();
    SCOPED_TRACE(fmt::format("{} while live {}", event->GetEventName(), ToString(c.live)));
    ASSERT_OK(store_->DB().Exec({}, "DELETE FROM shared_outbox WHERE source = 'integration'"));
    live.SetStatus(c.live);
    ASSERT_OK(mediator_.Dispatch({}, event));
    EXPECT_EQ(stored(), c.stored);
    ExpectToldOnly(c.published);
  }
}

// Without a live channel that tells (none, after a logout, or one still connecting), the row's own
// record decides: an event older than the fact the row records leaves it as it is and is not told
// to the daemon; a newer one moves it and is told.
TEST_F(HandlerTest, AConnectionEventOlderThanTheStoredStatusLeavesIt) {
  const std::string id = ConnectedChannel();
  const Uuid channel = *Uuid::Parse(id);
  const auto event_at = [&](std::string_view name, Duration from_now) {
    const test::FakeClock clock(SystemClock().Now() + from_now);
    return MakeEvent(
        std::string(name), channel, std::string(kOwner),
        wire::ChannelConnectedPayload{
            .channel_id = channel, .platform = "WHATSAPP", .owner_id = std::string(kOwner)},
        clock);
  };
  const auto stored = [&] { return Text("SELECT status FROM gateway_channels"); };
  const auto store = [&](std::string_view status) {
    std::optional<entities::Channel> row = test::Must(module_.channel_repo().Find({}, id));
    if (status == "DISCONNECTED") row->SetDisconnected();
    if (status == "CONNECTING") row->SetConnecting();
    test::Must(module_.channel_repo().Save({}, *row));
  };
  const struct Case {
    std::string_view row;                  // stored just now, as a logout or a restart does
    std::optional<ConnectionStatus> live;  // none: no live channel
    std::string_view event;
    Duration from_now;
    std::string_view stored;
    std::string_view published;
  } cases[] = {
      {"DISCONNECTED", std::nullopt, event_names::kGatewayConnected, -1min, "DISCONNECTED", ""},
      {"CONNECTING", ConnectionStatus::kConnecting, event_names::kGatewayConnected, -1min,
       "CONNECTING", ""},
      {"DISCONNECTED", std::nullopt, event_names::kGatewayConnected, 1min, "CONNECTED",
       "integration.channel.connected"},
      // The row now records the newer event: one older than that leaves it too.
      {"", std::nullopt, event_names::kGatewayDisconnected, 30s, "CONNECTED", ""},
      {"", ConnectionStatus::kConnecting, event_names::kGatewayDisconnected, 2min, "DISCONNECTED",
       "integration.channel.disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} on a row {}", c.event,
                             c.from_now < Duration() ? "before" : "after", c.row));
    ASSERT_OK(store_->DB().Exec({}, "DELETE FROM shared_outbox WHERE source = 'integration'"));
    module_.registry().Remove(channel);
    if (c.live) {
      ChannelPtr live = test::Must(module_.registry().Register({}, channel, {}));
      static_cast<FakeChannel&>(*live).SetStatus(*c.live);
    }
    if (!c.row.empty()) store(c.row);
    ASSERT_OK(mediator_.Dispatch({}, event_at(c.event, c.from_now)));
    EXPECT_EQ(stored(), c.stored);
    ExpectToldOnly(c.published);
  }
}

// The row and the daemon's event are one write. A logout whose event for the daemon cannot be
// stored leaves the row as it was and fails, so that it is handled again; handled again with no
// live channel, as after a kill and a start, it moves the row and is told; handled once more, as
// after a kill before it was marked done, it is still told once.
TEST_F(HandlerTest, AConnectionEventWhoseTellingFailsLeavesTheRowAndIsToldWhenHandledAgain) {
  const std::string id = ConnectedChannel();
  const Uuid channel = *Uuid::Parse(id);
  static_cast<FakeChannel&>(*module_.registry().Get(channel))
      .SetStatus(ConnectionStatus::kDisconnected);
  const DomainEventPtr logged_out =
      MakeEvent(event_names::kGatewayLoggedOut, channel, std::string(kOwner),
                wire::ChannelLoggedOutPayload{.channel_id = channel,
                                              .reason = "device_removed",
                                              .platform = "WHATSAPP",
                                              .owner_id = std::string(kOwner)});
  ASSERT_OK(store_->DB().Exec(
      {},
      "CREATE TRIGGER refuse_told BEFORE INSERT ON shared_outbox WHEN NEW.source = "
      "'integration' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  EXPECT_FALSE(mediator_.Dispatch({}, logged_out));
  EXPECT_EQ(Text("SELECT status FROM gateway_channels"), "CONNECTED");

  ASSERT_OK(store_->DB().Exec({}, "DROP TRIGGER refuse_told"));
  module_.registry().Remove(channel);
  ASSERT_OK(mediator_.Dispatch({}, logged_out));
  EXPECT_EQ(Text("SELECT status FROM gateway_channels"), "DISCONNECTED");
  EXPECT_EQ(Published("integration.channel.logged_out"), 1);
  ASSERT_OK(mediator_.Dispatch({}, logged_out));
  EXPECT_EQ(Published("integration.channel.logged_out"), 1);
}

TEST_F(HandlerTest, AConnectionOfAnUnknownChannelFailsBeforeItsSyncIsDerived) {
  const Uuid unknown = Uuid::Random();
  const auto failed = mediator_.Dispatch({}, Connected(unknown));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), fmt::format("channel {} not found", unknown));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.sync_started'"), 0);
}

TEST_F(HandlerTest, ADerivedEventIsStoredOnceHoweverOftenItsSourceComes) {
  const std::string id = ConnectedChannel();
  const DomainEventPtr progress =
      MakeEvent(event_names::kGatewayHistorySync, *Uuid::Parse(id), std::string(kOwner),
                ChannelGatewayHistorySyncPayload{.channel_id = *Uuid::Parse(id),
                                                 .owner_id = "payload-owner",
                                                 .history_sync_type = "initial",
                                                 .percent = 40});
  ASSERT_OK(mediator_.Dispatch({}, progress));
  ASSERT_OK(mediator_.Dispatch({}, progress));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.sync_progress'"), 1);
  const std::string source_id = dynamic_cast<const EventIdProvider&>(*progress).GetEventID();
  EXPECT_EQ(Text("SELECT id FROM shared_events WHERE name = 'channel.sync_progress'"),
            Uuid::FromName(*Uuid::Parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8"),
                           ByteView(source_id + "\xE2\x86\x92" + "channel.sync_progress"))
                .String());
  // Its owner is the source envelope's, not the payload's.
  EXPECT_EQ(Text("SELECT owner_id FROM shared_events WHERE name = 'channel.sync_progress'"),
            kOwner);
}

TEST_F(HandlerTest, TheAccountsOwnMessageIsPublishedAsReceivedFromMe) {
  const std::string id = ConnectedChannel();
  const Uuid channel = *Uuid::Parse(id);
  ASSERT_OK(mediator_.Dispatch(
      {}, MakeEvent(event_names::kMessageSent, channel, std::string(kOwner),
                    ChannelMessageSentPayload{.channel_id = channel,
                                              .message_id = "OWN",
                                              .internal_message_id = Uuid::Random(),
                                              .remote_id = "123@g.us",
                                              .occurred_at = Time::FromUnix(9),
                                              .message_type = "TEXT",
                                              .platform = "WHATSAPP",
                                              .owner_id = std::string(kOwner)})));
  EXPECT_EQ(Text("SELECT json_extract(payload, '$.payload.fromMe') || "
                 "json_extract(payload, '$.payload.author') || "
                 "json_extract(payload, '$.payload.isGroup') FROM shared_outbox "
                 "WHERE name = 'integration.channel_message.received'"),
            "1HUMAN1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages WHERE direction = 'SENT'"), 1);
}

}  // namespace
}  // namespace ostrel::gateway
