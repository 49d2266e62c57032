#include "gateway/channel/lifecycle_usecases.h"

#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <thread>

#include "gateway/channel/fixture_test.h"

namespace ostrel::gateway {
namespace {

class LifecycleTest : public ChannelFixture {
 protected:
  std::string Create(std::string name, std::string_view owner = kOwner) {
    return test::Must(use_cases_.create_channel.Execute(
                          {}, {std::move(name), "WHATSAPP", std::string(owner)}))
        .id;
  }
  std::string StoredStatus(const std::string& id) {
    return Text("SELECT status FROM gateway_channels WHERE id = '" + id + "'");
  }
};

TEST_F(LifecycleTest, NamesAreUniqueAcrossOwnersUntilDeleted) {
  const std::string id = Create("main");
  const auto again = use_cases_.create_channel.Execute({}, {"main", "WHATSAPP", "someone"});
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "INTEGRATION_NAME_ALREADY_EXISTS");

  ASSERT_OK(use_cases_.delete_channel.Execute({}, {id, ""}));
  EXPECT_EQ(CodeOf(use_cases_.get_channel.Execute({}, {id, ""}).error()), "INTEGRATION_NOT_FOUND");
  EXPECT_OK(use_cases_.create_channel.Execute({}, {"main", "WHATSAPP", std::string(kOwner)}));
  // The deletion left its event behind the row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.channel_deleted'"), 1);
}

TEST_F(LifecycleTest, ListsPagesOfTheOwnersChannelsWithTheirTotal) {
  for (int i = 0; i < 3; ++i) Create("c" + std::to_string(i));
  Create("theirs", kOtherOwner);
  ASSERT_OK_AND_ASSIGN(const ListChannelsOutput page,
                       use_cases_.list_channels.Execute({}, {std::string(kOwner), 2, 0}));
  EXPECT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.items[0].credentials.text, "{}");
  ASSERT_OK_AND_ASSIGN(const ListChannelsOutput none,
                       use_cases_.list_channels.Execute({}, {"nobody", 0, 0}));
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(json::Encode(none).value(), R"({"items":[],"total":0})");
}

TEST_F(LifecycleTest, ParallelResolvesMakeOneChannel) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> ids;
  int created = 0;
  threads.reserve(20);
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      const auto resolved =
          use_cases_.get_or_create_channel.Execute({}, {"WHATSAPP", std::string(kOwner)});
      ASSERT_TRUE(resolved) << resolved.error().text();
      const std::lock_guard lock(mutex);
      ids.insert(resolved->id);
      created += resolved->created ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_channels"), 1);
  EXPECT_EQ(Text("SELECT name FROM gateway_channels"), "whatsapp-7c9e6679");
}

TEST_F(LifecycleTest, ConnectPairsAnUnlinkedAccountAndConnectsALinkedOne) {
  factory_.SetScript({.keep_qr_open = true});
  const std::string unlinked = Create("unlinked");
  ASSERT_OK_AND_ASSIGN(const ConnectChannelOutput paired,
                       use_cases_.connect_channel.Execute({}, {unlinked, ""}));
  EXPECT_EQ(paired.qr_code, "qr-1");
  EXPECT_EQ(StoredStatus(unlinked), "CONNECTING");
  // Asked again while pairing: the code of the pairing under way.
  ASSERT_OK_AND_ASSIGN(const ConnectChannelOutput again,
                       use_cases_.connect_channel.Execute({}, {unlinked, ""}));
  EXPECT_EQ(json::Encode(again).value(),
            R"({"id":")" + unlinked + R"(","state":"CONNECTING","qrCode":"qr-1"})");
  factory_.Last()->ClosePairing();

  // Asked again while a linked account connects: the live state, and nothing else is tried.
  factory_.SetScript({.linked = true});
  const std::string connecting = Create("connecting");
  ASSERT_OK(use_cases_.connect_channel.Execute({}, {connecting, ""}));
  ASSERT_OK_AND_ASSIGN(const ConnectChannelOutput busy,
                       use_cases_.connect_channel.Execute({}, {connecting, ""}));
  EXPECT_EQ(busy.state, "CONNECTING");
  EXPECT_EQ(factory_.Last()->calls(),
            (std::vector<std::string>{"GetQRChannel", "Connect", "GetQRChannel"}));

  factory_.SetScript({.linked = true});
  const std::string linked = Create("linked");
  ASSERT_OK_AND_ASSIGN(const ConnectChannelOutput direct,
                       use_cases_.connect_channel.Execute({}, {linked, ""}));
  EXPECT_TRUE(direct.qr_code.empty());
  EXPECT_EQ(factory_.Last()->calls(), (std::vector<std::string>{"GetQRChannel", "Connect"}));

  // Any other refusal to pair is a failure, not a reason to connect.
  factory_.SetScript({.failures = {{"GetQRChannel", "failed to connect for QR: refused"}}});
  const std::string broken = Create("broken");
  const auto failed = use_cases_.connect_channel.Execute({}, {broken, ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to connect for QR: refused");
  EXPECT_EQ(factory_.Last()->calls(), std::vector<std::string>{"GetQRChannel"});
  EXPECT_EQ(StoredStatus(broken), "CREATED");
}

TEST_F(LifecycleTest, ConnectingNeverOverwritesAConnectionThatWasReportedMeanwhile) {
  // The platform reports the connection while the request is still answering.
  factory_.SetScript({.status_after_connect = ConnectionStatus::kConnected, .linked = true});
  const std::string id = ConnectedChannel();
  module_.registry().Remove(*Uuid::Parse(id));
  ASSERT_OK(use_cases_.connect_channel.Execute({}, {id, ""}));
  EXPECT_EQ(StoredStatus(id), "CONNECTED");
}

// The pairing ends (its codes ran out) while a connect waits for the first: nothing connects any
// more, so the answer stores no "CONNECTING" that nothing would ever replace.
TEST_F(LifecycleTest, APairingEndedWhileAConnectWaitsForItsCodeStoresNoConnecting) {
  factory_.SetScript({.qr_codes = {}, .keep_qr_open = true});
  const std::string id = Create("main");
  Result<ConnectChannelOutput> answer;
  std::thread request([&] { answer = use_cases_.connect_channel.Execute({}, {id, ""}); });
  while (!factory_.Last() || factory_.Last()->Status() != ConnectionStatus::kConnecting) {
    std::this_thread::yield();
  }
  factory_.Last()->ClosePairing();
  request.join();
  ASSERT_OK(answer);
  EXPECT_TRUE(answer->qr_code.empty());
  EXPECT_EQ(StoredStatus(id), "CREATED");
}

TEST_F(LifecycleTest, AChannelDeletedWhileWaitingForItsCodeStaysDeleted) {
  factory_.SetScript({.qr_codes = {}, .keep_qr_open = true});
  const std::string id = Create("main");
  Result<ConnectChannelOutput> answer;
  std::thread request([&] { answer = use_cases_.connect_channel.Execute({}, {id, ""}); });
  while (!factory_.Last() || factory_.Last()->calls().empty()) std::this_thread::yield();
  ASSERT_OK(use_cases_.delete_channel.Execute({}, {id, ""}));  // disconnects, closing the pairing
  request.join();
  ASSERT_OK(answer);
  EXPECT_EQ(answer->state, "CONNECTING");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_channels"), 0);
}

// Nobody scans, and no code comes: the wait ends with the request, or with the gateway's stop,
// which lets requests in progress finish. Either way nothing is stored.
TEST_F(LifecycleTest, TheWaitForACodeEndsWithTheRequestOrTheStop) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "request");
    factory_.SetScript({.qr_codes = {}, .keep_qr_open = true});
    const std::string id = Create(by_stop ? "stopped" : "left");
    CancelScope request;
    std::stop_source stopping;
    const ConnectChannelHandler connect(module_.channel_repo(), module_.registry(), uow_,
                                        stopping.get_token());
    const std::size_t made = factory_.channels().size();
    std::thread client([&] {
      while (factory_.channels().size() == made || factory_.Last()->calls().empty()) {
        std::this_thread::yield();
      }
      if (by_stop) {
        stopping.request_stop();
      } else {
        request.Cancel();
      }
    });
    const auto answer = connect.Execute(request.context(), {id, ""});
    client.join();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(kErrCanceled));
    EXPECT_EQ(StoredStatus(id), "CREATED");
    EXPECT_NE(module_.registry().Get(*Uuid::Parse(id)), nullptr);
  }
}

TEST_F(LifecycleTest, RestartReplacesTheLiveChannel) {
  const std::string id = ConnectedChannel();
  const std::shared_ptr<FakeChannel> old = factory_.Last();
  ASSERT_OK_AND_ASSIGN(const RestartChannelOutput out,
                       use_cases_.restart_channel.Execute({}, {id, ""}));
  EXPECT_EQ(out.state, "CONNECTING");
  EXPECT_EQ(old->disconnects(), 1);
  ASSERT_NE(factory_.Last(), old);
  EXPECT_EQ(factory_.Last()->calls(), std::vector<std::string>{"Connect"});
  EXPECT_EQ(factory_.Last()->config().owner_remote_id, "15550001111@s.whatsapp.net");
  EXPECT_EQ(StoredStatus(id), "CONNECTING");
}

TEST_F(LifecycleTest, LogoutStoresTheChannelAsDisconnected) {
  const std::string id = ConnectedChannel();
  ASSERT_OK_AND_ASSIGN(const LogoutChannelOutput out,
                       use_cases_.logout_channel.Execute({}, {id, ""}));
  EXPECT_EQ(out.state, "DISCONNECTED");
  EXPECT_EQ(StoredStatus(id), "DISCONNECTED");
  EXPECT_EQ(module_.registry().Get(*Uuid::Parse(id)), nullptr);
  EXPECT_EQ(CodeOf(use_cases_.logout_channel.Execute({}, {id, ""}).error()),
            "INTEGRATION_NOT_CONNECTED");
}

// A logout has happened on the phone before its status is written: a failed write is only
// logged, and the live channel is gone either way.
TEST_F(LifecycleTest, ALogoutWhoseWriteFailsStillSucceeds) {
  const std::string id = ConnectedChannel();
  ASSERT_OK(store_->DB().Exec({},
                              "CREATE TRIGGER refuse BEFORE UPDATE ON gateway_channels "
                              "WHEN NEW.status = 'DISCONNECTED' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_OK_AND_ASSIGN(const LogoutChannelOutput out,
                       use_cases_.logout_channel.Execute({}, {id, ""}));
  EXPECT_EQ(out.state, "DISCONNECTED");
  EXPECT_EQ(StoredStatus(id), "CONNECTED");
  EXPECT_EQ(module_.registry().Get(*Uuid::Parse(id)), nullptr);
}

TEST_F(LifecycleTest, ARequesterWhoIsAnotherOwnerFindsNoChannel) {
  const std::string id = ConnectedChannel();
  // The routes refuse a requester that is no UUID; were one to come through, it is no one's.
  const struct {
    std::string_view requester;
    bool found;
  } cases[] = {{"", true}, {kOwner, true}, {"not-a-uuid", false}, {kOtherOwner, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requester);
    const auto got = use_cases_.get_channel.Execute({}, {id, std::string(c.requester)});
    EXPECT_EQ(got.has_value(), c.found);
    const auto deleted = use_cases_.delete_channel.Execute({}, {id, std::string(kOtherOwner)});
    EXPECT_EQ(CodeOf(deleted.error()), "INTEGRATION_NOT_FOUND");
  }
  EXPECT_EQ(factory_.Last()->disconnects(), 0);
}

}  // namespace
}  // namespace ostrel::gateway
