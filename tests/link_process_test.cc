// The link of a channel where the client's events cross what the gateway does: a channel torn down
// while its login is still under way, a login whose connection ends before it is told, a pairing
// whose connection is cut while the phone scans. The gateway runs as its own process against the
// sandbox, and the link it reports and the status it stores are checked from outside.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/sql/pool.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/sanitized.h"
#include "testing/support/temp_dir.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// The gateway against a sandbox in this process, whose answers the test holds and whose sessions
// it ends.
class LinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["TAMSEL_SERVICE_URL"] = sandbox_->url();
    env_["TAMSEL_CERT_ROOT_KEY"] = Hex(sandbox_->root_key());
    StartGateway();
  }

  void StartGateway() {
    gateway_ = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                    std::vector<std::string>{}, env_);
    ASSERT_TRUE(gateway_->Logs("http server started")) << gateway_->log();
  }

  Result<test::RawResponse> Call(std::string_view method, std::string_view path) const {
    return test::CallApi(port_, method, path);
  }

  // Creates a channel and links it by a scan of its first code; its path.
  std::string LinkChannel() {
    const std::string id =
        test::StringField(test::Must(test::CallApi(port_, "POST", "/api/channel/channels/whatsapp",
                                                   R"({"name":"phone"})")),
                          "id");
    const std::string path = "/api/channel/channels/" + id;
    const test::RawResponse connect = test::Must(Call("POST", path + "/connect"));
    EXPECT_EQ(connect.status, 200) << connect.body;
    auto session = test::Must(sandbox_->WaitSession(Context().WithTimeout(30s), 0));
    EXPECT_OK(phone_.Scan(*session, test::StringField(connect, "qrCode")));
    EXPECT_OK(phone_.AwaitConfirmation(Context().WithTimeout(30s), *session));
    EXPECT_TRUE(test::Eventually([&] { return Status(path) == "CONNECTED"; }, 60s))
        << Status(path) << gateway_->log();
    return path;
  }

  std::string Status(const std::string& path) const {
    auto answer = Call("GET", path);
    return answer ? test::StringField(*answer, "status") : "no answer: " + answer.error().text();
  }
  // As the channel's row has it.
  std::string StoredStatus(const std::string& path) const {
    auto db = test::Must(sql::Pool::Open(
        {}, {{.path = dir_.path() + "/ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
    return test::Must(db->QueryRow<std::string>({},
                                                "SELECT status FROM gateway_channels WHERE id = ?1",
                                                path.substr(path.rfind('/') + 1)))
        .value_or("no row");
  }
  bool Serves() const {
    auto health = Call("GET", "/api/health");
    return health && health->status == 200;
  }

  test::TempDir dir_;
  const std::uint16_t port_ = test::FreePort();
  std::unique_ptr<sandbox::Sandbox> sandbox_ = test::Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, test::Must(tamsel::ParseJID("15550100:4@s.whatsapp.net")),
                        test::Must(tamsel::ParseJID("88800100:4@lid"))};
  std::map<std::string, std::string> env_ = test::GatewayEnv(dir_.path(), port_);
  std::unique_ptr<test::ChildProcess> gateway_;
};

// After a login the client asks the service for its pre-key count before it says it is connected;
// the sandbox holds that question. A restart, a delete and a stop that come then end a live
// channel whose client still reports its login afterwards: the gateway goes on serving (and
// exits 0 at the stop), every round.
TEST_F(LinkProcessTest, AChannelEndedWhileItsLoginIsUnderWayEndsCleanly) {
  const std::string path = LinkChannel();
  ASSERT_FALSE(HasFailure());
  const auto in_login = [&](const std::shared_ptr<sandbox::HeldRequests>& held, std::size_t n) {
    return held->Wait(Context().WithTimeout(30s), n).has_value();
  };
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto held = sandbox_->Hold("iq:encrypt");
    ASSERT_EQ(test::Must(Call("POST", path + "/restart")).status, 200);
    ASSERT_TRUE(in_login(held, 1)) << gateway_->log();
    // Ends the live channel in its login; the next one logs in and is held in turn.
    const auto restarted = Call("POST", path + "/restart");
    ASSERT_TRUE(restarted && restarted->status == 200)
        << (restarted ? restarted->body : restarted.error().text()) << "\n"
        << gateway_->log();
    ASSERT_TRUE(in_login(held, 2)) << gateway_->log();
    held->Release();
    EXPECT_TRUE(test::Eventually([&] { return Status(path) == "CONNECTED"; }, 30s))
        << Status(path) << gateway_->log();
    ASSERT_TRUE(Serves()) << gateway_->log();
  }

  // A stop in the login's window.
  {
    auto held = sandbox_->Hold("iq:encrypt");
    ASSERT_EQ(test::Must(Call("POST", path + "/restart")).status, 200);
    ASSERT_TRUE(in_login(held, 1)) << gateway_->log();
    ::kill(gateway_->pid(), SIGTERM);
    EXPECT_EQ(gateway_->Wait(35s), 0) << gateway_->log();
    held->Release();
  }
  // The next start links the channel again; a delete in its login's window.
  auto held = sandbox_->Hold("iq:encrypt");
  StartGateway();
  ASSERT_TRUE(in_login(held, 1)) << gateway_->log();
  const test::RawResponse deleted = test::Must(Call("DELETE", path));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  held->Release();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Serves()) << gateway_->log();
  EXPECT_EQ(test::Must(Call("GET", path)).status, 404);
  ::kill(gateway_->pid(), SIGTERM);
  EXPECT_EQ(gateway_->Wait(35s), 0) << gateway_->log();
}

// The connection of a login ends while the client still does its post-login work, and the service
// then refuses every new connection: the channel is never shown or stored as connected, and a send
// is refused at once as not connected.
TEST_F(LinkProcessTest, ALoginWhoseConnectionEndsBeforeItIsToldIsNeverConnected) {
  const std::string path = LinkChannel();
  ASSERT_FALSE(HasFailure());
  const int sessions = sandbox_->session_count();
  auto held = sandbox_->Hold("iq:encrypt");
  test::Must(sandbox_->WaitSession(Context().WithTimeout(5s), sessions - 1))->Close(0);
  ASSERT_OK(held->Wait(Context().WithTimeout(30s)));
  auto relogged = test::Must(sandbox_->WaitSession(Context().WithTimeout(5s), sessions));
  sandbox_->RefuseUpgrades(503, 1000);
  relogged->Close(0);
  held->Release();

  // The row catches up with the first drop within the outbox's poll; from then on it must not
  // say connected either.
  const auto until = std::chrono::steady_clock::now() + 10s;
  int polls = 0;
  bool stored_down = false;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NE(Status(path), "CONNECTED") << "after " << polls << " polls\n" << gateway_->log();
    const std::string stored = StoredStatus(path);
    if (stored_down) {
      ASSERT_NE(stored, "CONNECTED") << gateway_->log();
    }
    stored_down = stored_down || stored == "DISCONNECTED";
    ++polls;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored_down) << StoredStatus(path);
  EXPECT_EQ(Status(path), "CONNECTING") << "the client keeps trying";
  const auto asked = std::chrono::steady_clock::now();
  const test::RawResponse sent = test::Must(
      test::CallApi(port_, "POST", "/api/messaging/messages/text",
                    fmt::format(R"({{"channelId":"{}","remoteId":"4915550001","text":"hello"}})",
                                path.substr(path.rfind('/') + 1))));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(sent.status, 400) << sent.body;
  EXPECT_EQ(test::StringField(sent, "code"), "INTEGRATION_NOT_CONNECTED") << sent.body;
  EXPECT_LT(took, 2s);
  std::printf(
      "never shown connected over %d polls; the send was refused after %lld ms\n", polls,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The real sandbox program behind a relay: the link is cut a few milliseconds into the phone's
// scan and given back 2 s later.
class PairingCutProcessTest : public test::GatewayWithSandbox {
 protected:
  void BeforeGatewayStarts() override { RelayTheService(); }

  std::string Status(const std::string& id) {
    auto answer = test::CallApi(gateway_port_, "GET", "/api/channel/channels/" + id);
    return answer ? test::StringField(*answer, "status") : "no answer";
  }
  std::string StoredStatus(const std::string& id) {
    return test::Must(db_->QueryRow<std::string>(
                          {}, "SELECT status FROM gateway_channels WHERE id = ?1", id))
        .value_or("no row");
  }
};

// However the cut falls (before the device is stored, between its confirmation and the service's
// 515, or on the reconnection after it), the pairing ends either linked, the client trying again
// with the device it paired, or disconnected; the API and the channel's row say the same.
TEST_F(PairingCutProcessTest, APairingCutWhileThePhoneScansEndsLinkedOrDisconnectedAlike) {
  const char* rounds_text = std::getenv("OSTREL_PAIRING_CUT_ROUNDS");
  // Each round takes some 13 s; a sanitized build, several times slower, makes one of each.
  const int rounds = rounds_text != nullptr  ? std::atoi(rounds_text)
                     : test::kSanitizedBuild ? 1
                                             : 3;
  int linked = 0;
  int disconnected = 0;
  for (const int delay_ms : {0, 2, 5}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(fmt::format("cut {} ms into the scan, round {}", delay_ms, round));
      const std::string id = test::StringField(
          test::Must(test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp",
                                   fmt::format(R"({{"name":"cut-{}-{}"}})", delay_ms, round))),
          "id");
      const test::RawResponse connected = test::Must(test::CallApi(
          gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
      const std::string code = test::StringField(connected, "qrCode");
      ASSERT_FALSE(code.empty()) << connected.body;
      std::thread scan([&] {
        (void)test::CallApi(sandbox_port_, "POST", "/scan",
                            fmt::format(R"({{"code":"{}"}})", code));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      relay_->Cut();
      std::this_thread::sleep_for(2s);
      relay_->Restore();
      const auto settled = [&] {
        const std::string shown = Status(id);
        return (shown == "CONNECTED" || shown == "DISCONNECTED") && shown == StoredStatus(id);
      };
      EXPECT_TRUE(test::Eventually(settled, 45s))
          << Status(id) << " shown, " << StoredStatus(id) << " stored\n"
          << gateway_->log();
      // And it stays so.
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(settled()) << Status(id) << " shown, " << StoredStatus(id) << " stored";
      (Status(id) == "CONNECTED" ? linked : disconnected) += 1;
      scan.join();
      ASSERT_EQ(
          test::Must(test::CallApi(gateway_port_, "DELETE", "/api/channel/channels/" + id)).status,
          200);
    }
  }
  std::printf("%d pairings cut during the scan: %d linked, %d disconnected\n", 3 * rounds, linked,
              disconnected);
}

// Pairings that last 2 s, each scanned a little before or after its end: 30 scans whose
// confirmation falls from some 250 ms before the end of the pairing to some 50 ms after it. Each
// ends linked (the scan confirmed first) or disconnected (the pairing ended first), shown and
// stored alike, and stays so. (The narrow moment between the device taking its identity and its
// pairing hearing of it is held open in
// PairingTest.APairingThatEndsAsItsScanIsConfirmedStillLogsIn.)
class PairingEndProcessTest : public PairingCutProcessTest {
 protected:
  void BeforeGatewayStarts() override {
    PairingCutProcessTest::BeforeGatewayStarts();
    env_["TAMSEL_PAIRING_TIMEOUT"] = "2";
  }
};

TEST_F(PairingEndProcessTest, APairingThatEndsAsItsScanIsConfirmedEndsLinkedOrDisconnectedAlike) {
  int linked = 0;
  int disconnected = 0;
  for (int round = 0; round < 30; ++round) {
    const auto after = std::chrono::milliseconds(1700 + 10 * round);
    SCOPED_TRACE(fmt::format("scanned {} ms after the first code", after.count()));
    const std::string id = test::StringField(
        test::Must(test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp",
                                 fmt::format(R"({{"name":"end-{}"}})", round))),
        "id");
    const test::RawResponse connected = test::Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
    const auto shown = std::chrono::steady_clock::now();
    const std::string code = test::StringField(connected, "qrCode");
    ASSERT_FALSE(code.empty()) << connected.body;
    std::this_thread::sleep_until(shown + after);
    (void)test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code));
    const auto settled = [&] {
      const std::string status = Status(id);
      return (status == "CONNECTED" || status == "DISCONNECTED") && status == StoredStatus(id);
    };
    EXPECT_TRUE(test::Eventually(settled, 45s))
        << Status(id) << " shown, " << StoredStatus(id) << " stored\n"
        << gateway_->log();
    std::this_thread::sleep_for(1s);  // and it stays so
    EXPECT_TRUE(settled()) << Status(id) << " shown, " << StoredStatus(id) << " stored";
    (Status(id) == "CONNECTED" ? linked : disconnected) += 1;
    ASSERT_EQ(
        test::Must(test::CallApi(gateway_port_, "DELETE", "/api/channel/channels/" + id)).status,
        200);
  }
  std::printf("30 pairings scanned as they ended: %d linked, %d disconnected\n", linked,
              disconnected);
}

// The phone removes the linked device; the same live channel then pairs a fresh device on a
// fresh client, whose connections count after the old client's: its link follows them, and a
// text goes out once it is linked.
TEST_F(PairingCutProcessTest, AChannelUnlinkedByThePhonePairsAgainAndLinks) {
  const std::string id = LinkChannel("phone");
  ASSERT_FALSE(HasFailure());
  const std::string device =
      test::Must(db_->QueryRow<std::string>(
                     {}, "SELECT device_jid FROM gateway_channels WHERE id = ?1", id))
          .value_or("");
  ASSERT_FALSE(device.empty());
  const test::RawResponse unlinked = test::Must(
      test::CallApi(sandbox_port_, "POST", "/unlink", fmt::format(R"({{"device":"{}"}})", device)));
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  ASSERT_TRUE(test::Eventually([&] { return Status(id) == "DISCONNECTED"; })) << Status(id);

  const test::RawResponse connected = test::Must(
      test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
  const std::string code = test::StringField(connected, "qrCode");
  ASSERT_FALSE(code.empty()) << connected.body;
  const test::RawResponse scanned = test::Must(
      test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; }, 30s))
      << Status(id) << gateway_->log();
  EXPECT_TRUE(test::Eventually([&] { return StoredStatus(id) == "CONNECTED"; }))
      << StoredStatus(id);
  SendsAndIsRead(id, "paired again");
}

}  // namespace
}  // namespace ostrel
