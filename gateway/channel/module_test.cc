#include "gateway/channel/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "gateway/channel/fixture_test.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

class ModuleTest : public ChannelFixture {
 protected:
  // A stored channel with a status, an account and a recorded device; "" records none, and
  // nothing leaves the row as one written before devices were recorded.
  std::string Stored(std::string name, std::string_view status, std::string owner_remote_id,
                     std::optional<std::string> device = std::nullopt) {
    const std::string id = test::Must(use_cases_.create_channel.Execute(
                                          {}, {std::move(name), "WHATSAPP", std::string(kOwner)}))
                               .id;
    std::optional<entities::Channel> channel = test::Must(module_.channel_repo().Find({}, id));
    channel->SetConnected(owner_remote_id);
    if (status == wire::kChannelStatusDisconnected) channel->SetDisconnected();
    if (status == wire::kChannelStatusConnecting) channel->SetConnecting();
    test::Must(module_.channel_repo().Save({}, *channel));
    if (device) {
      EXPECT_OK(module_.channel_repo().SaveDevice({}, id, *device));
    } else {
      EXPECT_OK(
          store_->DB().Exec({}, "UPDATE gateway_channels SET device_jid = NULL WHERE id = ?1", id));
    }
    return id;
  }
  // Linked on `device`, which is stored.
  std::string Active(std::string name, std::string device) {
    factory_.KeepLinkedDevice(device);
    return Stored(std::move(name), wire::kChannelStatusConnected, Account(device), device);
  }
  static std::string Account(std::string_view device) {
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) return std::string(device);
    return std::string(device.substr(0, colon)) + std::string(device.substr(device.find('@')));
  }

  std::string Row(const std::string& id) {
    auto row = test::Must(store_->DB().QueryRow<std::string, std::optional<std::string>>(
        {}, "SELECT status, device_jid FROM gateway_channels WHERE id = ?1", id));
    if (!row) return "no row";
    const auto& [status, device] = *row;
    return status + " " + device.value_or("NULL");
  }

  // Runs the start-up reconnection until `count` channels are live and the `unlinked` ones are
  // stored as such, then the stop; gives the channels reconnected, in order, each with the device
  // it was told to resume, each connected first and disconnected by the stop.
  std::vector<std::string> Reconnected(std::size_t count,
                                       const std::vector<std::string>& unlinked = {}) {
    module_.Start({});
    EXPECT_TRUE(test::Eventually([&] {
      return module_.registry().Count() == count &&
             std::ranges::all_of(unlinked,
                                 [&](const std::string& id) { return Row(id) == "DISCONNECTED "; });
    }));
    module_.Stop({});
    std::vector<std::string> reconnected;
    for (const auto& channel : factory_.channels()) {
      reconnected.push_back(channel->GetChannelID().String() + " on " +
                            channel->config().device_id.value_or("no device"));
      EXPECT_EQ(channel->calls().front(), "Connect");
      EXPECT_EQ(channel->disconnects(), 1);
    }
    EXPECT_EQ(module_.registry().Count(), 0u);
    return reconnected;
  }

  const test::LogCapture log_;
};

TEST_F(ModuleTest, ReconnectsTheActiveChannelsAsTheyAreWhenItsTurnComes) {
  const std::string first = Active("first", "1:2@s.whatsapp.net");
  const std::string gone = Active("gone", "2:2@s.whatsapp.net");
  Stored("unlinked", wire::kChannelStatusConnected, "", "");  // never linked
  const std::string last = Active("last", "3:2@s.whatsapp.net");
  // The second is deleted while the first is being registered, as a request might meanwhile.
  factory_.OnCreate([&](const Uuid& id) {
    if (id.String() == first) {
      ASSERT_OK(module_.channel_repo().Delete({}, gone));
    }
  });
  EXPECT_EQ(Reconnected(2), (std::vector<std::string>{first + " on 1:2@s.whatsapp.net",
                                                      last + " on 3:2@s.whatsapp.net"}));
}

// Each channel resumes exactly the device it records, whatever its stored status, and only
// while that device is stored: one whose device is gone is not linked, is left down, and from
// then on says so. Each decision is logged.
TEST_F(ModuleTest, EachChannelResumesItsOwnDeviceAndOneWhoseDeviceIsGoneIsStoredDisconnected) {
  const test::LogCapture& log = log_;
  // Two channels of one phone; the older one's device went with its logout.
  const std::string old =
      Stored("old", wire::kChannelStatusConnected, "4@s.whatsapp.net", "4:3@s.whatsapp.net");
  // A pairing left unfinished, and a device that no channel records (a deleted channel's).
  const std::string repairing =
      Stored("repairing", wire::kChannelStatusConnecting, "4@s.whatsapp.net", "4:2@s.whatsapp.net");
  factory_.KeepLinkedDevice("4:1@s.whatsapp.net");
  const std::string never = Stored("never", wire::kChannelStatusConnecting, "", "");
  const std::string logged_out =
      Stored("logged out", wire::kChannelStatusDisconnected, "4@s.whatsapp.net", "");
  // Last, so that every other has had its turn once it is live.
  factory_.KeepLinkedDevice("4:5@s.whatsapp.net");
  const std::string cut_off =
      Stored("new", wire::kChannelStatusDisconnected, "4@s.whatsapp.net", "4:5@s.whatsapp.net");

  EXPECT_EQ(Reconnected(1, {old, repairing, never, logged_out}),
            (std::vector<std::string>{cut_off + " on 4:5@s.whatsapp.net"}));
  // The one that never linked is stored as such at once, and is not among them.
  EXPECT_TRUE(log.Contains("startup: reconnecting channels count=4")) << log.Text();
  EXPECT_TRUE(
      log.Contains("startup: reconnecting channel channelId=" + cut_off + " status=DISCONNECTED"))
      << log.Text();
  for (const auto& [id, status] :
       {std::pair{old, "CONNECTING"}, {repairing, "CONNECTING"}, {logged_out, "DISCONNECTED"}}) {
    EXPECT_TRUE(log.Contains("startup: skipping channel channelId=" + id + " status=" + status +
                             " reason=logged out: its device is no longer linked"))
        << log.Text();
    EXPECT_EQ(Row(id), "DISCONNECTED ");
  }
  // Stored down at the start already, before the API was served: nothing can connect it.
  EXPECT_TRUE(log.Contains("startup: skipping channel channelId=" + never +
                           " status=CONNECTING reason=never linked"))
      << log.Text();
  EXPECT_EQ(Row(never), "DISCONNECTED ");
  // Connecting from now on, as its live channel is; the events move it from here.
  EXPECT_EQ(Row(cut_off), "CONNECTING 4:5@s.whatsapp.net");
}

// A pairing of the run before, ended by its stop or a kill, left its row "CONNECTING" with no
// device. Nothing can connect it, so it reads as disconnected from the first request on, not
// only once its turn comes: a pairing screen reading "CONNECTING" would join the pairing, and
// so start a new one. So too for a channel paired again after a logout.
TEST_F(ModuleTest, AChannelWithoutADeviceReadsDisconnectedBeforeTheApiIsServed) {
  // Its turn is an hour away; a status read reports the row, since nothing is live.
  ChannelModule module(ModuleDeps(std::chrono::hours(1)));
  std::vector<std::string> never;
  const std::optional<std::string> none = "";
  for (const auto& [status, account, device] :
       {std::tuple{wire::kChannelStatusConnecting, "", none},
        {wire::kChannelStatusConnecting, "", std::nullopt},
        {wire::kChannelStatusConnected, "", none},
        {wire::kChannelStatusConnecting, "4@s.whatsapp.net", none}}) {
    never.push_back(Stored("without " + std::to_string(never.size()), status, account, device));
  }
  module.Start({});
  for (const std::string& id : never) EXPECT_EQ(Row(id), "DISCONNECTED ");
  EXPECT_TRUE(log_.Contains("startup: reconnecting channels count=0")) << log_.Text();
  module.Stop({});
}

// Rows written before devices were recorded take theirs once, as they ran before: one whose
// address names its device takes that one, then the ones stored active, each the one device of
// its account that no channel records or took before it; then each has its own, and one left
// without is not linked.
TEST_F(ModuleTest, ChannelsStoredBeforeDevicesWereRecordedTakeTheirsOnce) {
  factory_.KeepLinkedDevice("5:3@s.whatsapp.net");
  factory_.KeepLinkedDevice("5:4@s.whatsapp.net");
  factory_.KeepLinkedDevice("5:6@s.whatsapp.net");
  const std::string older = Stored("older", wire::kChannelStatusDisconnected, "5@s.whatsapp.net");
  const std::string active = Stored("active", wire::kChannelStatusConnected, "5@s.whatsapp.net");
  const std::string recorded =
      Stored("recorded", wire::kChannelStatusConnected, "5@s.whatsapp.net", "5:3@s.whatsapp.net");
  const std::string exact = Stored("exact", wire::kChannelStatusConnecting, "5:6@s.whatsapp.net");
  const std::string none = Stored("none", wire::kChannelStatusConnected, "5@s.whatsapp.net");

  EXPECT_EQ(Reconnected(3, {older, none}),
            (std::vector<std::string>{active + " on 5:4@s.whatsapp.net",
                                      recorded + " on 5:3@s.whatsapp.net",
                                      exact + " on 5:6@s.whatsapp.net"}));
  EXPECT_EQ(Row(active), "CONNECTING 5:4@s.whatsapp.net");
  EXPECT_EQ(Row(exact), "CONNECTING 5:6@s.whatsapp.net");
  EXPECT_EQ(Row(older), "DISCONNECTED ");
  EXPECT_EQ(Row(none), "DISCONNECTED ");
}

// A row that missed what followed a pairing comes back on the device the client stored: one whose
// connection event was never handled (it has no account yet) on the device it records, one whose
// device record failed on the one device of its account that no channel records. One that missed
// both has nothing to go by.
TEST_F(ModuleTest, ARowThatMissedWhatFollowedItsPairingComesBackOnItsOwnDevice) {
  factory_.KeepLinkedDevice("6:2@s.whatsapp.net");
  const std::string no_account =
      Stored("no account", wire::kChannelStatusConnecting, "", "6:2@s.whatsapp.net");
  factory_.KeepLinkedDevice("7:3@s.whatsapp.net");
  const std::string no_device =
      Stored("no device", wire::kChannelStatusConnected, "7@s.whatsapp.net", "");
  const std::string neither = Stored("neither", wire::kChannelStatusConnecting, "", "");

  EXPECT_EQ(Reconnected(2, {neither}),
            (std::vector<std::string>{no_account + " on 6:2@s.whatsapp.net",
                                      no_device + " on 7:3@s.whatsapp.net"}));
  EXPECT_EQ(Row(no_account), "CONNECTING 6:2@s.whatsapp.net");
  EXPECT_EQ(Row(no_device), "CONNECTING 7:3@s.whatsapp.net");
  EXPECT_EQ(Row(neither), "DISCONNECTED ");
}

// The device chosen at start cannot be stored (the database refuses it, as a full disk would):
// the channel still comes back on it, whether its row lost the record of its device or was
// written before devices were recorded.
TEST_F(ModuleTest, ADeviceChosenAtStartThatCannotBeStoredIsStillResumed) {
  factory_.KeepLinkedDevice("6:2@s.whatsapp.net");
  const std::string lost = Stored("lost", wire::kChannelStatusConnected, "6@s.whatsapp.net", "");
  factory_.KeepLinkedDevice("7:3@s.whatsapp.net");
  const std::string older = Stored("older", wire::kChannelStatusConnected, "7@s.whatsapp.net");
  ASSERT_OK(store_->DB().Exec(
      {},
      "CREATE TRIGGER refuse_device BEFORE UPDATE OF device_jid ON gateway_channels WHEN "
      "NEW.device_jid != '' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));

  EXPECT_EQ(Reconnected(2), (std::vector<std::string>{lost + " on 6:2@s.whatsapp.net",
                                                      older + " on 7:3@s.whatsapp.net"}));
  EXPECT_TRUE(log_.Contains("startup: failed to record channel device channelId=" + lost))
      << log_.Text();
}

// Two devices of the account that no channel records (a deleted channel's stays in the store):
// the channel's own cannot be told, so it takes neither and is paired again, whether its row
// lost the record of its device or was written before devices were recorded.
TEST_F(ModuleTest, ARowThatTwoDevicesOfItsAccountFitTakesNeither) {
  factory_.KeepLinkedDevice("8:1@s.whatsapp.net");
  factory_.KeepLinkedDevice("8:2@s.whatsapp.net");
  const std::string lost = Stored("lost", wire::kChannelStatusConnected, "8@s.whatsapp.net", "");
  const std::string older = Stored("older", wire::kChannelStatusConnecting, "8@s.whatsapp.net");

  EXPECT_EQ(Reconnected(0, {lost, older}), std::vector<std::string>{});
  EXPECT_TRUE(log_.Contains("more than one of its account fits channelId=" + lost)) << log_.Text();
  EXPECT_EQ(Row(lost), "DISCONNECTED ");
  EXPECT_EQ(Row(older), "DISCONNECTED ");
}

// A channel deleted after the start-up pass read its row, while its turn is under way, stays
// gone: it gets no live channel, and a second delete finds nothing.
TEST_F(ModuleTest, AChannelDeletedWhileItsTurnComesDoesNotComeBackLive) {
  const std::string deleted = Active("deleted", "9:1@s.whatsapp.net");
  const std::string kept = Active("kept", "8:1@s.whatsapp.net");
  factory_.OnLinkedDevices([&](std::string_view device) {
    if (device == "9:1@s.whatsapp.net") {
      ASSERT_OK(use_cases_.delete_channel.Execute({}, {deleted, ""}));
    }
  });
  EXPECT_EQ(Reconnected(1), (std::vector<std::string>{kept + " on 8:1@s.whatsapp.net"}));
  EXPECT_EQ(Row(deleted), "no row");
  const auto again = use_cases_.delete_channel.Execute({}, {deleted, ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "INTEGRATION_NOT_FOUND");
}

// The service never answers: the stop ends the attempt under way instead of waiting it out.
TEST_F(ModuleTest, StopEndsAConnectThatGetsNoAnswer) {
  Active("main", "1:2@s.whatsapp.net");
  factory_.SetScript({.connect_unanswered = true});
  module_.Start({});
  ASSERT_TRUE(
      test::Eventually([&] { return factory_.Last() && !factory_.Last()->calls().empty(); }));
  auto stopped = std::async(std::launch::async, [&] { module_.Stop({}); });
  EXPECT_EQ(stopped.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(factory_.Last()->disconnects(), 1);
}

// A channel that a request registered before its turn, and whose own connect failed, is connected
// again rather than passed over.
TEST_F(ModuleTest, AChannelRegisteredMeanwhileIsConnectedAgain) {
  const std::string id = Active("main", "1:2@s.whatsapp.net");
  const ChannelPtr live = test::Must(module_.registry().Register(
      {}, test::Must(Uuid::Parse(id)), {.owner_remote_id = "1@s.whatsapp.net"}));
  module_.Start({});
  const auto fake = factory_.Last();
  ASSERT_TRUE(test::Eventually([&] {
    const auto calls = fake->calls();
    return std::ranges::count(calls, "Connect") == 1;
  }));
  module_.Stop({});
  EXPECT_EQ(factory_.channels().size(), 1u);
}

// A request removes the channel (a delete, a logout) while the start-up connects it: it does not
// stay connected outside the registry.
TEST_F(ModuleTest, AChannelRemovedWhileItConnectsEndsDisconnected) {
  const std::string id = Active("main", "1:2@s.whatsapp.net");
  factory_.SetScript({.status_after_connect = ConnectionStatus::kConnected,
                      .on_connect = [&] { module_.registry().Remove(*Uuid::Parse(id)); }});
  module_.Start({});
  ASSERT_TRUE(
      test::Eventually([&] { return factory_.Last() && factory_.Last()->disconnects() == 2; }));
  module_.Stop({});
  EXPECT_EQ(factory_.Last()->Status(), ConnectionStatus::kDisconnected);
}

TEST_F(ModuleTest, AFailedRegistrationSkipsOnlyThatChannel) {
  const std::string first = Active("first", "1:2@s.whatsapp.net");
  const std::string second = Active("second", "2:2@s.whatsapp.net");
  factory_.OnCreate(
      [&](const Uuid& id) { factory_.FailCreate(id.String() == first ? "no device" : ""); });
  module_.Start({});
  ASSERT_TRUE(test::Eventually([&] { return module_.registry().Count() == 1; }));
  module_.Stop({});
  ASSERT_EQ(factory_.channels().size(), 1u);
  EXPECT_EQ(factory_.channels()[0]->GetChannelID().String(), second);
}

// A channel that cannot be read again when its turn comes is skipped with a warning, as a failed
// registration is, and the next one is still tried.
TEST_F(ModuleTest, AChannelThatCannotBeReadAgainIsSkippedWithAWarning) {
  const test::LogCapture& log = log_;
  const std::string first = Active("first", "1:2@s.whatsapp.net");
  const std::string second = Active("second", "2:2@s.whatsapp.net");
  const std::string third = Active("third", "3:2@s.whatsapp.net");
  factory_.OnCreate([&](const Uuid& id) {
    if (id.String() == first) {
      ASSERT_OK(store_->DB().Exec({}, "ALTER TABLE gateway_channels RENAME TO channels_away"));
    }
  });
  module_.Start({});
  ASSERT_TRUE(test::Eventually(
      [&] { return log.Contains("startup: failed to re-read channel channelId=" + third); }));
  module_.Stop({});
  for (const std::string& skipped : {second, third}) {
    EXPECT_TRUE(log.Contains("startup: failed to re-read channel channelId=" + skipped))
        << log.Text();
  }
  EXPECT_EQ(module_.registry().Count(), 0u);
  ASSERT_EQ(factory_.channels().size(), 1u);
}

TEST_F(ModuleTest, StopEndsTheWaitBeforeReconnecting) {
  Active("main", "1:2@s.whatsapp.net");
  ChannelModule slow(ModuleDeps(std::chrono::hours(1)));
  slow.Start({});
  slow.Stop({});  // would wait an hour if the stop did not end the wait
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
