#include "gateway/channel/module.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway/channel/fixture_test.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

class ModuleTest : public ChannelFixture {
 protected:
  std::string Active(std::string name, std::string owner_remote_id) {
    const std::string id = test::Must(use_cases_.create_channel.Execute(
                                          {}, {std::move(name), "WHATSAPP", std::string(kOwner)}))
                               .id;
    std::optional<entities::Channel> channel = test::Must(module_.channel_repo().Find({}, id));
    channel->SetConnected(owner_remote_id);
    test::Must(module_.channel_repo().Save({}, *channel));
    return id;
  }

  // Runs the start-up reconnection until `count` channels are live, then the stop; gives the
  // channels reconnected, in order, each connected first and disconnected by the stop.
  std::vector<std::string> Reconnected(std::size_t count) {
    module_.Start({});
    EXPECT_TRUE(test::Eventually([&] { return module_.registry().Count() == count; }));
    module_.Stop();
    std::vector<std::string> reconnected;
    for (const auto& channel : factory_.channels()) {
      reconnected.push_back(channel->GetChannelID().String());
      EXPECT_EQ(channel->calls().front(), "Connect");
      EXPECT_EQ(channel->disconnects(), 1);
    }
    EXPECT_EQ(module_.registry().Count(), 0u);
    return reconnected;
  }
};

TEST_F(ModuleTest, ReconnectsTheActiveChannelsAsTheyAreWhenItsTurnComes) {
  const std::string first = Active("first", "1@s.whatsapp.net");
  const std::string gone = Active("gone", "2@s.whatsapp.net");
  Active("unlinked", "");  // never linked, so not reconnected
  const std::string last = Active("last", "3@s.whatsapp.net");
  // The second is deleted while the first is being registered, as a request might meanwhile.
  factory_.OnCreate([&](const Uuid& id) {
    if (id.String() == first) {
      ASSERT_OK(module_.channel_repo().Delete({}, gone));
    }
  });
  factory_.FailCreate("");
  EXPECT_EQ(Reconnected(2), (std::vector<std::string>{first, last}));
}

// A link lost before a crash leaves "DISCONNECTED" behind; the channel logs in again as long as
// its device is kept, and a logged-out one stays down. Each decision is logged.
TEST_F(ModuleTest, ReconnectsADisconnectedChannelWhileItsDeviceIsLinked) {
  const test::LogCapture log;
  const auto disconnected = [&](std::string name, std::string owner_remote_id) {
    const std::string id = Active(std::move(name), std::move(owner_remote_id));
    std::optional<entities::Channel> channel = test::Must(module_.channel_repo().Find({}, id));
    channel->SetDisconnected();
    test::Must(module_.channel_repo().Save({}, *channel));
    return id;
  };
  const std::string cut_off = disconnected("cut off", "1:3@s.whatsapp.net");
  const std::string logged_out = disconnected("logged out", "2:3@s.whatsapp.net");
  const std::string connected = Active("connected", "3:3@s.whatsapp.net");
  // One device left of an account and two channels: it is the one of the channel stored active,
  // though that channel's turn comes after the logged-out one's.
  const std::string shared_logged_out = disconnected("older", "4:3@s.whatsapp.net");
  const std::string shared_connected = Active("newer", "4:3@s.whatsapp.net");
  factory_.KeepLinkedDevice("1:3@s.whatsapp.net");
  factory_.KeepLinkedDevice("4:3@s.whatsapp.net");
  EXPECT_EQ(Reconnected(3), (std::vector<std::string>{cut_off, connected, shared_connected}));
  EXPECT_TRUE(log.Contains("startup: skipping channel channelId=" + shared_logged_out +
                           " status=DISCONNECTED"))
      << log.Text();
  EXPECT_TRUE(log.Contains("startup: reconnecting channels count=5")) << log.Text();
  EXPECT_TRUE(
      log.Contains("startup: reconnecting channel channelId=" + cut_off + " status=DISCONNECTED"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("startup: skipping channel channelId=" + logged_out +
                   " status=DISCONNECTED reason=logged out: its device is no longer linked"))
      << log.Text();
}

// A channel that a request registered before its turn, and whose own connect failed, is connected
// again rather than passed over.
TEST_F(ModuleTest, AChannelRegisteredMeanwhileIsConnectedAgain) {
  const std::string id = Active("main", "1@s.whatsapp.net");
  const ChannelPtr live = test::Must(module_.registry().Register(
      {}, test::Must(Uuid::Parse(id)), {.owner_remote_id = "1@s.whatsapp.net"}));
  module_.Start({});
  const auto fake = factory_.Last();
  ASSERT_TRUE(test::Eventually([&] {
    const auto calls = fake->calls();
    return std::ranges::count(calls, "Connect") == 1;
  }));
  module_.Stop();
  EXPECT_EQ(factory_.channels().size(), 1u);
}

TEST_F(ModuleTest, AFailedRegistrationSkipsOnlyThatChannel) {
  const std::string first = Active("first", "1@s.whatsapp.net");
  const std::string second = Active("second", "2@s.whatsapp.net");
  factory_.OnCreate(
      [&](const Uuid& id) { factory_.FailCreate(id.String() == first ? "no device" : ""); });
  module_.Start({});
  ASSERT_TRUE(test::Eventually([&] { return module_.registry().Count() == 1; }));
  module_.Stop();
  ASSERT_EQ(factory_.channels().size(), 1u);
  EXPECT_EQ(factory_.channels()[0]->GetChannelID().String(), second);
}

// A channel that cannot be read again when its turn comes is skipped with a warning, as a failed
// registration is, and the next one is still tried.
TEST_F(ModuleTest, AChannelThatCannotBeReadAgainIsSkippedWithAWarning) {
  const test::LogCapture log;
  const std::string first = Active("first", "1@s.whatsapp.net");
  const std::string second = Active("second", "2@s.whatsapp.net");
  const std::string third = Active("third", "3@s.whatsapp.net");
  factory_.OnCreate([&](const Uuid& id) {
    if (id.String() == first) {
      ASSERT_OK(store_->DB().Exec({}, "ALTER TABLE gateway_channels RENAME TO channels_away"));
    }
  });
  module_.Start({});
  ASSERT_TRUE(test::Eventually(
      [&] { return log.Contains("startup: failed to re-read channel channelId=" + third); }));
  module_.Stop();
  for (const std::string& skipped : {second, third}) {
    EXPECT_TRUE(log.Contains("startup: failed to re-read channel channelId=" + skipped))
        << log.Text();
  }
  EXPECT_EQ(module_.registry().Count(), 0u);
  ASSERT_EQ(factory_.channels().size(), 1u);
}

TEST_F(ModuleTest, StopEndsTheWaitBeforeReconnecting) {
  Active("main", "1@s.whatsapp.net");
  ChannelModule slow(ChannelModuleDeps{.config = config_,
                                       .store = *store_,
                                       .uow = uow_,
                                       .domain_event_repo = events_,
                                       .mediator = mediator_,
                                       .external_mediator = *external_,
                                       .factory = factory_,
                                       .reconnect_delay = std::chrono::hours(1)});
  slow.Start({});
  slow.Stop();  // would wait an hour if the stop did not end the wait
  EXPECT_TRUE(factory_.channels().empty());
}

TEST_F(ModuleTest, ServesTheTestRouteOnlyWhenEnabled) {
  EXPECT_EQ(module_.Controllers().size(), 37u);
  config_.test_ingress = true;
  const std::vector<ControllerPtr> with_test = module_.Controllers();
  ASSERT_EQ(with_test.size(), 38u);
  EXPECT_EQ(with_test.back()->Metadata().FullPath(), "/api/channel/channels/_test/gateway");
  EXPECT_TRUE(with_test.back()->Metadata().undocumented);
}

}  // namespace
}  // namespace ostrel::gateway
