#include "gateway/channel/module.h"

#include <gtest/gtest.h>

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

  module_.Start({});
  ASSERT_TRUE(test::Eventually([&] { return module_.registry().Count() == 2; }));
  module_.Stop();

  std::vector<std::string> reconnected;
  for (const auto& channel : factory_.channels()) {
    reconnected.push_back(channel->GetChannelID().String());
    EXPECT_EQ(channel->calls().front(), "Connect");
    EXPECT_EQ(channel->disconnects(), 1);
  }
  EXPECT_EQ(reconnected, (std::vector<std::string>{first, last}));
  EXPECT_EQ(module_.registry().Count(), 0u);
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
  ASSERT_TRUE(test::Eventually([&] { return log.Contains("channelId=" + third); }));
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
