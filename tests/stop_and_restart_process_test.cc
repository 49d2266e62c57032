// The real gateway stopped and started again around linked channels, with the stand-in service:
// a stop lets a send in progress finish while an open event stream ends at once; a channel whose
// link was lost before a crash logs in again at the next start on its own device, also when its
// row missed the record of its account, while one whose device is gone stays down and is stored
// so; a pairing whose device cannot be recorded is refused and leaves nothing; a logout whose last
// write fails still reports what happened on the phone, and an older connection event handled after
// it leaves the row down; a pairing nobody scans ends stored as disconnected, also when that could
// not be written at first; a disconnection waiting to be stored is reported and refuses sends; and
// neither a service that never answers nor a connect waiting for a first code that never comes
// holds up the stop, nor does the silent service let a channel be shown connected. A linked channel
// out of reach keeps trying and links once the service answers; connects at once share one pairing;
// a service that stops answering a link refuses sends until it answers again; a logout whose erase
// fails is not shown connected.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "base/json/value.h"
#include "base/time.h"
#include "testing/support/assertions.h"
#include "testing/support/http_test_server.h"
#include "testing/support/tcp_relay.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;
using namespace std::chrono_literals;

// A PNG as far as its signature goes, so that the gateway names it "image/png".
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of the sandbox";

// The gateway's log as an operator reads it, without the colours of its terminal.
std::string WithoutColour(std::string_view log) {
  std::string plain;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b' && i + 1 < log.size() && log[i + 1] == '[') {
      i = log.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    plain += log[i];
  }
  return plain;
}

class StopAndRestartProcessTest : public test::GatewayWithSandbox {
 protected:
  // The service is reached through a relay that the test can cut, as a network can fail.
  void BeforeGatewayStarts() override { RelayTheService(); }

  // A text to `channel` is refused as not connected, without trying the service; prints how soon.
  void ExpectSendRefusedAsNotConnected(std::string_view channel, std::string_view text) {
    const auto asked = std::chrono::steady_clock::now();
    const test::RawResponse refused = Text(channel, text);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(test::StringField(refused, "code"), "INTEGRATION_NOT_CONNECTED") << refused.body;
    std::printf("refused %lld ms after it was asked\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
  }

  // The device of the account that sent `message_id` to the contact, once the contact read it.
  std::string SenderOf(std::string_view message_id) {
    const test::RawResponse inbox = InboxOnceRead(message_id);
    if (inbox.status != 200) return "unread: " + inbox.body;
    const json::Value entries = Must(json::Parse(inbox.body));
    for (const json::Value& entry : entries.items()) {
      const json::Value* id = entry.Find("id");
      const json::Value* from = entry.Find("from");
      if (id != nullptr && id->text() == message_id && from != nullptr) return from->text();
    }
    return "not in the inbox";
  }

  // Sends a text from `channel` once it is linked again after a start; gives the device it went
  // from.
  std::string SentFrom(std::string_view channel, std::string_view text) {
    const std::string connected = fmt::format("tamsel connected instanceId={}", channel);
    EXPECT_TRUE(test::Eventually(
        [&] {
          return WithoutColour(gateway_->log()).find(connected) != std::string::npos &&
                 Status(channel) == "CONNECTED";
        },
        30s))
        << Status(channel) << gateway_->log();
    const test::RawResponse sent = Text(channel, text);
    EXPECT_EQ(sent.status, 201) << sent.body;
    return SenderOf(test::StringField(sent, "messageId"));
  }

  // Cuts the link to the service until `channel` is stored as disconnected, kills the gateway,
  // runs `while_down`, gives the link back and starts the gateway again.
  void CrashWhileCutOff(std::string_view channel, const std::function<void()>& while_down = {}) {
    relay_->Cut();
    ASSERT_TRUE(test::Eventually([&] { return Stored("status", channel) == "DISCONNECTED"; }, 60s))
        << Status(channel) << gateway_->log();
    gateway_->Kill();
    if (while_down) while_down();
    relay_->Restore();
    StartGateway();
  }

  bool Logged(std::string_view piece, Duration patience = 30s) {
    return test::Eventually(
        [&] { return WithoutColour(gateway_->log()).find(piece) != std::string::npos; }, patience);
  }

  void Stop() {
    ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
    ASSERT_EQ(gateway_->Wait(), 0) << gateway_->log();
  }

  // Starts the gateway again with pairings of `seconds`, makes the database refuse the event of
  // a pairing's end, and connects a new channel whose pairing then ends unscanned; its id.
  std::string PairingEndedUnstored(std::string_view seconds) {
    Stop();
    env_["TAMSEL_PAIRING_TIMEOUT"] = std::string(seconds);
    StartGateway();
    RefuseOutboxRows("refuse_ended", "NEW.name = 'channel.gateway_disconnected'");
    const test::RawResponse created = Must(test::CallApi(
        gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"idle"})"));
    const std::string id = test::StringField(created, "id");
    const test::RawResponse connected = Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
    EXPECT_FALSE(test::StringField(connected, "qrCode").empty()) << connected.body;
    EXPECT_TRUE(Logged(fmt::format("QR pairing ended without a link instanceId={}", id)));
    EXPECT_TRUE(Logged("failed to persist domain events"));
    return id;
  }

  // How often the daemon has been told an integration event of that name.
  std::int64_t Told(std::string_view integration_event) {
    return *Must(db_->QueryRow<std::int64_t>(
        {}, "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND name = ?1",
        std::string(integration_event)));
  }

  // Makes the database refuse the updates of channel rows for which `condition` (SQL over NEW)
  // holds, as a full disk would.
  void RefuseChannelUpdates(std::string_view name, std::string_view condition) {
    ASSERT_OK(db_->Exec({}, fmt::format("CREATE TRIGGER {} BEFORE UPDATE ON gateway_channels WHEN "
                                        "{} BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
                                        "END",
                                        name, condition)));
  }
  void DropTrigger(std::string_view name) {
    ASSERT_OK(db_->Exec({}, fmt::format("DROP TRIGGER {}", name)));
  }
};

TEST_F(StopAndRestartProcessTest, AStopLetsASendInProgressFinishAndEndsTheEventStream) {
  const std::string channel = LinkChannel("phone");
  auto media = Must(test::HttpTestServer::Start([](const test::HttpRequestSeen&) {
    std::this_thread::sleep_for(1500ms);  // a slow media host
    return test::HttpReply{.body = kPng};
  }));
  test::RawConnection stream = Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(stream.Send(
      fmt::format("GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n",
                  test::kQuickStartOwner)));
  ASSERT_OK(stream.ReadUntil(": connected"));

  auto sent = std::async(std::launch::async, [&] {
    return Must(test::CallApi(
        gateway_port_, "POST", "/api/messaging/messages/image",
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","mediaUrl":"{}","caption":"late"}})",
                    channel, kContact, media->Url("/photo.png"))));
  });
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);

  const test::RawResponse answer = sent.get();
  EXPECT_EQ(answer.status, 201) << answer.body << gateway_->log();
  EXPECT_TRUE(stream.Closed(10s));
  // Well within the 30-second stop budget, which the open stream would otherwise have used up.
  EXPECT_EQ(gateway_->Wait(10s), 0) << gateway_->log();
  EXPECT_EQ(InboxOnceRead(test::StringField(answer, "messageId")).status, 200);
}

// A text is written to a service that has stopped (SIGSTOP) and waits for its acknowledgement when
// the gateway is asked to stop: the send is given its share of the stop, its caller an answer, and
// the gateway exits 0 within its 30 s, the disconnection of the channel included.
TEST_F(StopAndRestartProcessTest, AStopWhileASendWaitsOnAStoppedServiceExitsZeroInTime) {
  const std::string channel = LinkChannel("phone");
  SendsAndIsRead(channel, "before the service stops");  // the contact's devices are known
  ASSERT_EQ(::kill(sandbox_.pid(), SIGSTOP), 0);
  auto sent =
      std::async(std::launch::async, [&] { return Text(channel, "into the stopped service"); });
  std::this_thread::sleep_for(1s);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  const std::optional<int> exit = gateway_->Wait(45s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  ASSERT_EQ(::kill(sandbox_.pid(), SIGCONT), 0);
  std::printf("exit %d %lld ms after SIGTERM\n", exit.value_or(-1),
              static_cast<long long>(took.count()));
  EXPECT_EQ(exit, 0) << gateway_->log();
  EXPECT_LT(took, 31s);
  const test::RawResponse answer = sent.get();
  std::printf("the send was answered %d: %s\n", answer.status, answer.body.c_str());
  EXPECT_NE(answer.status, 0);
}

// A client that keeps its connection sends a second request on it once the stop has begun, while
// its first one still runs: the first is answered whole and closes the connection, the second is
// never begun (its client may send it elsewhere), and the stop is not held by it.
TEST_F(StopAndRestartProcessTest, ASecondRequestOnAKeptConnectionAfterTheStopBeganIsNotBegun) {
  const std::string channel = LinkChannel("phone");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> fetching = false;
  auto media = Must(test::HttpTestServer::Start([&](const test::HttpRequestSeen&) {
    fetching = true;
    (void)released.wait_for(30s);
    return test::HttpReply{.body = kPng};
  }));
  const auto request = [&](std::string_view path, std::string_view body) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        path, body.size(), body);
  };
  test::RawConnection kept = Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(kept.Send(request("/api/messaging/messages/image",
                              fmt::format(R"({{"channelId":"{}","remoteId":"{}","mediaUrl":"{}"}})",
                                          channel, kContact, media->Url("/photo.png")))));
  ASSERT_TRUE(test::Eventually([&] { return fetching.load(); }));

  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  ASSERT_TRUE(gateway_->Logs("http server shutting down"));
  ASSERT_OK(
      kept.Send(request("/api/messaging/messages/text",
                        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"never begun"}})",
                                    channel, kContact))));
  release.set_value();

  const test::RawResponse first = Must(kept.ReadResponse(10s));
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Header("Connection"), "close");
  EXPECT_TRUE(kept.Closed(10s));
  EXPECT_EQ(gateway_->Wait(10s), 0) << gateway_->log();
  EXPECT_EQ(InboxOnceRead(test::StringField(first, "messageId")).status, 200);
  EXPECT_EQ(Received(kContact), 1u);
  EXPECT_EQ(
      WithoutColour(gateway_->log()).find("request method=POST path=/api/messaging/messages/text"),
      std::string::npos)
      << gateway_->log();
}

TEST_F(StopAndRestartProcessTest, AChannelCutOffBeforeACrashLinksAgainAndALoggedOutOneDoesNot) {
  const std::string kept = LinkChannel("kept");
  const std::string logged_out = LinkChannel("logged out");
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", logged_out)));
  ASSERT_EQ(logout.status, 200) << logout.body;

  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return Stored("status", kept) == "DISCONNECTED"; }, 60s))
      << Status(kept) << gateway_->log();
  gateway_->Kill();
  // What the contact writes meanwhile waits at the service.
  const std::string written = ContactWrites("while you were away");
  relay_->Restore();

  StartGateway();
  EXPECT_TRUE(test::Eventually([&] { return Status(kept) == "CONNECTED"; }, 30s))
      << Status(kept) << gateway_->log();
  const test::RawResponse after = Text(kept, "back again");
  ASSERT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(after, "messageId")).status, 200);
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(written) == 1; }, 30s));

  const std::string log = WithoutColour(gateway_->log());
  EXPECT_NE(
      log.find(fmt::format("startup: reconnecting channel channelId={} status=DISCONNECTED", kept)),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("startup: skipping channel channelId={} status=DISCONNECTED "
                                 "reason=\"logged out: its device is no longer linked\"",
                                 logged_out)),
            std::string::npos)
      << log;
  EXPECT_EQ(Status(logged_out), "DISCONNECTED");
}

// Two channels linked to one phone, each on a device of its own. The older is logged out: at the
// next start it must not come back on the other's device, which stays the other's.
TEST_F(StopAndRestartProcessTest, ALoggedOutChannelTakesNoDeviceOfAnotherOnTheSamePhone) {
  const std::string logged_out = LinkChannel("phone");
  const std::string other = LinkChannel("phone2");
  const std::string device = SenderOf(test::StringField(Text(other, "before"), "messageId"));
  ASSERT_EQ(device, "15550100:5@s.whatsapp.net");
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", logged_out)));
  ASSERT_EQ(logout.status, 200) << logout.body;
  ASSERT_TRUE(test::Eventually([&] { return Status(logged_out) == "DISCONNECTED"; }));

  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  ASSERT_EQ(gateway_->Wait(), 0) << gateway_->log();
  StartGateway();
  EXPECT_EQ(SentFrom(other, "after"), device);
  const std::string log = WithoutColour(gateway_->log());
  EXPECT_EQ(log.find("device not found for JID"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("startup: skipping channel channelId={} status=DISCONNECTED",
                                 logged_out)),
            std::string::npos)
      << log;
  const test::RawResponse refused = Text(logged_out, "from a logged-out channel");
  EXPECT_EQ(refused.status, 400) << refused.body;
}

// The same two channels, the older cut off just before a crash: both devices are kept, so both
// channels log in again, each on a device of its own.
TEST_F(StopAndRestartProcessTest, ACutOffChannelBesideAConnectedOneOfTheSamePhoneLinksAgain) {
  const std::string cut_off = LinkChannel("phone");
  const std::string other = LinkChannel("phone2");
  gateway_->Kill();
  // As a crash right after its link dropped leaves it.
  ASSERT_OK(
      db_->Exec({}, "UPDATE gateway_channels SET status = 'DISCONNECTED' WHERE id = ?1", cut_off));

  StartGateway();
  const std::string first = SentFrom(cut_off, "back again");
  const std::string second = SentFrom(other, "me too");
  EXPECT_NE(first, second);
  for (const std::string& device : {first, second}) {
    EXPECT_TRUE(device.starts_with("15550100:")) << device;
  }
}

// The logout happened on the phone; the gateway's own record of it fails to be written. The
// caller is told the truth, and the channel sends nothing more.
TEST_F(StopAndRestartProcessTest, ALogoutWhoseLastWriteFailsStillAnswersSuccess) {
  const std::string channel = LinkChannel("phone");
  ASSERT_OK(db_->Exec({},
                      "CREATE TRIGGER refuse_disconnected BEFORE UPDATE ON gateway_channels "
                      "WHEN NEW.status = 'DISCONNECTED' "
                      "BEGIN SELECT RAISE(ABORT, 'write refused'); END"));
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", channel)));
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(test::StringField(logout, "state"), "DISCONNECTED");
  EXPECT_TRUE(gateway_->Logs("failed to persist DISCONNECTED status")) << gateway_->log();

  const test::RawResponse text = Text(channel, "after the logout");
  EXPECT_EQ(text.status, 400) << text.body;
  EXPECT_EQ(test::StringField(text, "code"), "INTEGRATION_NOT_CONNECTED");
  ASSERT_OK(db_->Exec({}, "DROP TRIGGER refuse_disconnected"));
}

// How the older of two channels of one phone lost its link before the newer one was linked.
enum class Road {
  kLoggedOut,
  // Logged out, then connected again, and the new pairing left unscanned by a crash, which
  // leaves the row "CONNECTING".
  kPairingLeft,
  // Logged out, and the gateway's record of it never written: the row still says "CONNECTED"
  // and names the device that the logout deleted.
  kLogoutNotStored,
  // Logged out, while a deleted channel's device, still linked, is stored beside the others.
  kBesideADeletedChannelsDevice,
};

class OwnDeviceProcessTest : public StopAndRestartProcessTest,
                             public ::testing::WithParamInterface<Road> {};

// The older channel "old" lost its device; "new", linked on the same phone afterwards, was cut
// off before a crash. At the next start "new" links again on its own device and sends, while
// "old" stays down, is stored so, and the log says why.
TEST_P(OwnDeviceProcessTest, OnlyTheChannelWhoseDeviceIsKeptComesBack) {
  if (GetParam() == Road::kBesideADeletedChannelsDevice) {
    const std::string deleted = LinkChannel("deleted");
    const test::RawResponse gone = Must(
        test::CallApi(gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}", deleted)));
    ASSERT_EQ(gone.status, 200) << gone.body;
  }
  const std::string old = LinkChannel("old");
  if (GetParam() == Road::kLogoutNotStored) {
    ASSERT_OK(db_->Exec({}, fmt::format("CREATE TRIGGER refuse_old BEFORE UPDATE ON "
                                        "gateway_channels WHEN OLD.id = '{}' "
                                        "BEGIN SELECT RAISE(ABORT, 'write refused'); END",
                                        old)));
  }
  const test::RawResponse logout = Must(
      test::CallApi(gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", old)));
  ASSERT_EQ(logout.status, 200) << logout.body;
  std::string old_status = "DISCONNECTED";
  if (GetParam() == Road::kLogoutNotStored) {
    ASSERT_OK(db_->Exec({}, "DROP TRIGGER refuse_old"));
    old_status = "CONNECTED";
  }
  ASSERT_TRUE(test::Eventually([&] { return Status(old) == old_status; })) << Status(old);
  if (GetParam() == Road::kPairingLeft) {
    const test::RawResponse again = Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", old)));
    ASSERT_FALSE(test::StringField(again, "qrCode").empty()) << again.body;
    ASSERT_EQ(Status(old), "CONNECTING");
  }
  const std::string fresh = LinkChannel("new");
  const std::string device = SenderOf(test::StringField(Text(fresh, "before"), "messageId"));

  // The cut ends the pairing too, which then stores "DISCONNECTED": a crash before that is
  // stored leaves the row as the connect stored it.
  ASSERT_NO_FATAL_FAILURE(CrashWhileCutOff(fresh, [&] {
    if (GetParam() != Road::kPairingLeft) return;
    old_status = "CONNECTING";
    ASSERT_OK(db_->Exec({},
                        "DELETE FROM shared_outbox WHERE entity_id = ?1 AND processed_at IS NULL "
                        "AND name = 'channel.gateway_disconnected'",
                        old));
    ASSERT_OK(
        db_->Exec({}, "UPDATE gateway_channels SET status = 'CONNECTING' WHERE id = ?1", old));
  }));
  EXPECT_EQ(SentFrom(fresh, "after"), device);
  // No channel is live at start, so a row that says "CONNECTED" is stored "CONNECTING" first.
  if (old_status == "CONNECTED") old_status = "CONNECTING";
  const std::string log = WithoutColour(gateway_->log());
  EXPECT_NE(log.find(fmt::format("startup: skipping channel channelId={} status={} "
                                 "reason=\"logged out: its device is no longer linked\"",
                                 old, old_status)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("device not found for JID"), std::string::npos) << log;
  EXPECT_EQ(Status(old), "DISCONNECTED");
  EXPECT_EQ(Text(old, "from the old channel").status, 400);
}

std::string RoadName(const ::testing::TestParamInfo<Road>& info) {
  switch (info.param) {
    case Road::kLoggedOut:
      return "LoggedOut";
    case Road::kPairingLeft:
      return "PairingLeft";
    case Road::kLogoutNotStored:
      return "LogoutNotStored";
    case Road::kBesideADeletedChannelsDevice:
      return "BesideADeletedChannelsDevice";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnDeviceProcessTest,
                         ::testing::Values(Road::kLoggedOut, Road::kPairingLeft,
                                           Road::kLogoutNotStored,
                                           Road::kBesideADeletedChannelsDevice),
                         RoadName);

// A logged-out channel pairs again while the start waits to reconnect the others: the pairing
// deletes no device that another channel of the phone records, so that one comes back on its own.
TEST_F(StopAndRestartProcessTest, APairingDuringTheStartWaitSparesTheDevicesOfOthers) {
  const std::string old = LinkChannel("old");
  const std::string kept = LinkChannel("kept");
  const std::string device = SenderOf(test::StringField(Text(kept, "before"), "messageId"));
  const test::RawResponse logout = Must(
      test::CallApi(gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", old)));
  ASSERT_EQ(logout.status, 200) << logout.body;
  gateway_->Kill();

  StartGateway();
  const test::RawResponse again = Must(
      test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", old)));
  ASSERT_FALSE(test::StringField(again, "qrCode").empty()) << again.body;
  EXPECT_FALSE(Logged("startup: reconnecting channel channelId=" + kept, 0s))
      << "the pairing came too late to tell";
  EXPECT_EQ(SentFrom(kept, "after"), device);
  EXPECT_EQ(WithoutColour(gateway_->log()).find("purge stale devices: deleting"), std::string::npos)
      << gateway_->log();
}

// Nobody scans: once the pairing's time is up the channel is stored as disconnected, and a later
// connect pairs again.
TEST_F(StopAndRestartProcessTest, APairingNobodyScansEndsStoredAsDisconnected) {
  ASSERT_NO_FATAL_FAILURE(Stop());
  env_["TAMSEL_PAIRING_TIMEOUT"] = "2";
  StartGateway();
  const test::RawResponse created = Must(
      test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"idle"})"));
  const std::string id = test::StringField(created, "id");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const test::RawResponse connected = Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_FALSE(test::StringField(connected, "qrCode").empty()) << connected.body;
    EXPECT_EQ(Status(id), "CONNECTING");
    EXPECT_TRUE(test::Eventually([&] { return Status(id) == "DISCONNECTED"; }, 15s))
        << Status(id) << gateway_->log();
    std::printf("stored DISCONNECTED %lld ms after the first code of a 2-second pairing\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - answered)
                                           .count()));
  }
}

// A port that takes connections and never says a word, as a service on a silent network.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);  // the kernel completes the handshakes; nothing accepts
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A SIGTERM while the service's address answers nothing, as the start-up reconnection or a
// connect request dials it, or while a connect request has logged in and waits for its first code,
// which the service never sends, ends the gateway within seconds, exit 0.
TEST_F(StopAndRestartProcessTest, AStopEndsWaitsForAServiceThatNeverAnswers) {
  const std::string linked = LinkChannel("linked");
  const test::RawResponse created = Must(
      test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"new"})"));
  const std::string unlinked = test::StringField(created, "id");
  ASSERT_NO_FATAL_FAILURE(Stop());
  const SilentPort silent;
  const std::string service = env_["TAMSEL_SERVICE_URL"];
  const std::size_t colon = service.find(':', service.find("127.0.0.1"));
  const std::string silent_service =
      fmt::format("{}{}{}", service.substr(0, colon + 1), silent.port(),
                  service.substr(service.find('/', colon)));
  const auto withheld = [&] {
    const test::RawResponse codes = Must(test::CallApi(sandbox_port_, "GET", "/codes"));
    const json::Value body = Must(json::Parse(codes.body));
    const json::Value* count = body.Find("withheld");
    return count != nullptr ? count->Int64().value_or(0) : 0;
  };

  enum Moment { kJustStarted, kStartUpDials, kConnectDials, kConnectWaitsForItsFirstCode };
  for (const Moment moment :
       {kJustStarted, kStartUpDials, kConnectDials, kConnectWaitsForItsFirstCode}) {
    SCOPED_TRACE(moment == kJustStarted    ? "just started"
                 : moment == kStartUpDials ? "start-up dials"
                 : moment == kConnectDials ? "a connect dials"
                                           : "a connect waits for its first code");
    const bool answering = moment == kConnectWaitsForItsFirstCode;
    env_["TAMSEL_SERVICE_URL"] = answering ? service : silent_service;
    if (answering) {
      ASSERT_EQ(Must(test::CallApi(sandbox_port_, "POST", "/codes", R"({"offer":false})")).status,
                200);
    }
    StartGateway();
    std::future<Result<test::RawResponse>> connect;
    if (moment == kConnectDials || answering) {
      connect = std::async(std::launch::async, [&] {
        return test::CallApi(gateway_port_, "POST",
                             fmt::format("/api/channel/channels/{}/connect", unlinked));
      });
      ASSERT_TRUE(Logged(fmt::format("channel registered in registry channelId={}", unlinked)));
    } else if (moment == kStartUpDials) {
      ASSERT_TRUE(Logged(fmt::format("startup: reconnecting channel channelId={}", linked)));
    }
    if (answering) {
      // Past the dial and the handshake: the service has the device, which it sends no code.
      ASSERT_TRUE(test::Eventually([&] { return withheld() >= 1; })) << gateway_->log();
      EXPECT_EQ(connect.wait_for(1s), std::future_status::timeout);
    } else {
      std::this_thread::sleep_for(1s);
    }
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
    // Well within the 30-second budget, which the dial or the pairing alone would use up.
    EXPECT_EQ(gateway_->Wait(5s), 0) << gateway_->log();
    std::printf("exited %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    if (connect.valid()) {
      const Result<test::RawResponse> answer = connect.get();
      ASSERT_OK(answer);
      EXPECT_NE(answer->status, 200) << answer->body;
    }
  }
  const auto stored = Must(db_->QueryRow<std::string>(
      {}, "SELECT status FROM gateway_channels WHERE id = ?1", unlinked));
  EXPECT_EQ(stored, "CREATED");
}

// The row misses the event of the connection that follows a pairing, which names the account, and
// the gateway is killed before it could write it again: at the next start the channel links again
// on the device it paired, without a new scan, and the store keeps no device that no channel runs
// on.
TEST_F(StopAndRestartProcessTest, AChannelWhoseRowMissedWhatFollowedItsPairingLinksAgainOnIt) {
  RefuseOutboxRows("refuse_connected", "NEW.name = 'channel.gateway_connected'");
  const std::string no_account = LinkChannel("no account");
  ASSERT_FALSE(HasFailure()) << gateway_->log();
  const std::string device = SenderOf(test::StringField(Text(no_account, "before"), "messageId"));
  EXPECT_EQ(Stored("owner_remote_id", no_account), "");
  EXPECT_EQ(Stored("device_jid", no_account), device);

  gateway_->Kill();
  AcceptOutboxRows("refuse_connected");
  StartGateway();
  EXPECT_EQ(SentFrom(no_account, "after"), device);
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM tamsel_device")), 1);
}

// The row names the device a pairing links before the pairing is confirmed. When the database
// refuses that record, as a full disk would, the pairing is refused: the phone is told, nothing of
// the device is stored, and a scan once the database writes again links the channel.
TEST_F(StopAndRestartProcessTest, APairingWhoseDeviceCannotBeRecordedIsRefusedAndLeavesNothing) {
  const test::RawResponse created = Must(test::CallApi(
      gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"no device"})"));
  const std::string id = test::StringField(created, "id");
  RefuseChannelUpdates("refuse_device", "NEW.device_jid != ''");
  const auto scan = [&] {
    const test::RawResponse connected = Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
    const std::string code = test::StringField(connected, "qrCode");
    EXPECT_FALSE(code.empty()) << connected.body;
    return Must(
        test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
  };
  const test::RawResponse refused = scan();
  EXPECT_EQ(refused.status, 504) << refused.body;
  EXPECT_NE(refused.body.find("refused the pairing"), std::string::npos) << refused.body;
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "DISCONNECTED"; }))
      << Stored("status", id);
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM tamsel_device")), 0);
  EXPECT_EQ(Stored("device_jid", id), "");

  DropTrigger("refuse_device");
  EXPECT_EQ(scan().status, 200);
  EXPECT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; })) << gateway_->log();
  EXPECT_EQ(SenderOf(test::StringField(Text(id, "linked"), "messageId")), Stored("device_jid", id));
}

// A pairing that nobody scans ends while the database refuses its disconnection, as a full disk
// would: the row says "CONNECTING" until the database writes again, and then "DISCONNECTED".
TEST_F(StopAndRestartProcessTest, APairingWhoseEndCouldNotBeStoredIsStoredOnceItCanBe) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(id = PairingEndedUnstored("2"));
  std::this_thread::sleep_for(2s);  // a few tries that fail
  EXPECT_EQ(Stored("status", id), "CONNECTING");

  AcceptOutboxRows("refuse_ended");
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "DISCONNECTED"; }, 10s))
      << Stored("status", id) << gateway_->log();
  EXPECT_EQ(Status(id), "DISCONNECTED");
  EXPECT_TRUE(Logged("connection event stored once the database wrote again"));
}

// The link drops while the database refuses the disconnection's event: the row still says
// "CONNECTED", but the channel is reported as it is, and a send is refused at once as not
// connected instead of failing at the service. Once the database writes again the row follows.
TEST_F(StopAndRestartProcessTest, ADisconnectionWaitingToBeStoredIsReportedAndRefusesSends) {
  const std::string channel = LinkChannel("phone");
  RefuseOutboxRows("refuse_disconnected", "NEW.name = 'channel.gateway_disconnected'");
  relay_->Cut();
  // The client tries again by itself meanwhile.
  ASSERT_TRUE(test::Eventually([&] { return Status(channel) == "CONNECTING"; }, 60s))
      << Status(channel) << gateway_->log();
  EXPECT_EQ(Stored("status", channel), "CONNECTED");
  ExpectSendRefusedAsNotConnected(channel, "while cut off");

  AcceptOutboxRows("refuse_disconnected");
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", channel) == "DISCONNECTED"; }, 10s))
      << Stored("status", channel);
  relay_->Restore();
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", channel) == "CONNECTED"; }, 60s))
      << Stored("status", channel) << gateway_->log();
}

// The event of a connection cannot be handled (the database refuses to store "CONNECTED") and
// waits in the outbox while the channel is logged out. The gateway is killed, and the next one
// handles the event, older than the logout: the row stays "DISCONNECTED", and the channel down.
TEST_F(StopAndRestartProcessTest, AConnectionEventHandledAfterALogoutLeavesTheRowDisconnected) {
  const std::string channel = LinkChannel("phone");
  RefuseChannelUpdates("refuse_connected_row", "NEW.status = 'CONNECTED'");
  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return Stored("status", channel) == "DISCONNECTED"; }, 60s))
      << Stored("status", channel);
  relay_->Restore();
  ASSERT_TRUE(Logged("failed to update instance on connect", 60s)) << gateway_->log();
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", channel)));
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(Stored("status", channel), "DISCONNECTED");
  const auto told = [&] { return Told("integration.channel.connected"); };
  const std::int64_t told_before = told();

  gateway_->Kill();
  DropTrigger("refuse_connected_row");
  const auto waiting = [&] {
    return *Must(db_->QueryRow<std::int64_t>(
        {},
        "SELECT COUNT(*) FROM shared_outbox WHERE name = 'channel.gateway_connected' AND "
        "processed_at IS NULL"));
  };
  ASSERT_GE(waiting(), 1);
  // As if its lease had run out: the next gateway takes it at once.
  ASSERT_OK(db_->Exec({},
                      "UPDATE shared_outbox SET claimed_by = NULL, lease_until = NULL "
                      "WHERE processed_at IS NULL"));
  StartGateway();
  EXPECT_TRUE(test::Eventually([&] { return waiting() == 0; }, 30s)) << gateway_->log();
  EXPECT_TRUE(Logged("connection event of an earlier run: left out")) << gateway_->log();
  EXPECT_EQ(told(), told_before) << "the daemon was told of a connection after the logout";
  EXPECT_TRUE(Logged(fmt::format("startup: skipping channel channelId={}", channel)));
  EXPECT_EQ(Stored("status", channel), "DISCONNECTED");
  EXPECT_EQ(Status(channel), "DISCONNECTED");
}

// A linked channel, the gateway restarted against a service that takes the connection and never
// says a word: the channel is not shown connected, by the channel's route, the list or health,
// and a send is refused at once as not connected.
TEST_F(StopAndRestartProcessTest, AChannelRestartedAgainstASilentServiceIsNotShownConnected) {
  const std::string linked = LinkChannel("linked");
  ASSERT_NO_FATAL_FAILURE(Stop());
  const SilentPort silent;
  const std::string url = env_["TAMSEL_SERVICE_URL"];
  const std::size_t colon = url.find(':', url.find("127.0.0.1"));
  env_["TAMSEL_SERVICE_URL"] = fmt::format("{}{}{}", url.substr(0, colon + 1), silent.port(),
                                           url.substr(url.find('/', colon)));
  StartGateway();
  ASSERT_TRUE(Logged(fmt::format("startup: reconnecting channel channelId={}", linked)));
  ASSERT_TRUE(test::Eventually([&] { return Stored("status", linked) != "CONNECTED"; }, 10s));
  std::this_thread::sleep_for(3s);  // long enough for a login, had there been one
  EXPECT_EQ(Stored("status", linked), "CONNECTING");
  EXPECT_EQ(Status(linked), "CONNECTING");
  const test::RawResponse listed =
      Must(test::CallApi(gateway_port_, "GET", "/api/channel/channels"));
  const json::Value items = *Must(json::Parse(listed.body)).Find("items");
  ASSERT_EQ(items.items().size(), 1u) << listed.body;
  EXPECT_EQ(items.items()[0].Find("status")->text(), "CONNECTING");
  const test::RawResponse health = Must(test::CallApi(gateway_port_, "GET", "/api/health"));
  const json::Value reported = Must(json::Parse(health.body));
  const json::Value* component = reported.Find("components");
  ASSERT_TRUE(component != nullptr && component->Find("channel") != nullptr) << health.body;
  EXPECT_EQ(component->Find("channel")->Find("detail")->text(), "CONNECTING") << health.body;
  ExpectSendRefusedAsNotConnected(linked, "to nobody");
}

// What the channel's route reported each time it was asked while `hold` lasted.
std::set<std::string> ReportedWhile(const std::function<std::string()>& status, Duration hold) {
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + hold;
  while (std::chrono::steady_clock::now() < until) {
    seen.insert(status());
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

// A linked channel whose service cannot be reached, first refusing connections and then taking
// them and saying nothing, at the gateway's start and again after a restart request: the channel
// keeps trying, is shown "CONNECTING" and never "CONNECTED" meanwhile, with sends refused at once,
// and links by itself within seconds of the service answering, with texts passing both ways.
TEST_F(StopAndRestartProcessTest,
       ALinkedChannelOutOfReachKeepsTryingAndLinksOnceTheServiceAnswers) {
  const std::string channel = LinkChannel("phone");
  const auto status = [&] { return Status(channel); };
  const auto out_of_reach_then_back = [&](std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ReportedWhile(status, 5s), std::set<std::string>{"CONNECTING"});
    ExpectSendRefusedAsNotConnected(channel, "while refused");
    const test::RawResponse health = Must(test::CallApi(gateway_port_, "GET", "/api/health"));
    EXPECT_TRUE(health.body.contains(R"("detail":"CONNECTING")")) << health.body;
    relay_->Silence();
    EXPECT_EQ(ReportedWhile(status, 4s), std::set<std::string>{"CONNECTING"});
    ExpectSendRefusedAsNotConnected(channel, "while silent");
    relay_->Restore();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::Eventually([&] { return status() == "CONNECTED"; }, 30s))
        << status() << gateway_->log();
    std::printf("%.*s: linked %lld ms after the service answered again\n",
                static_cast<int>(when.size()), when.data(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - back)
                                           .count()));
    SendsAndIsRead(channel, fmt::format("linked again {}", when));
    const std::string written = ContactWrites(fmt::format("welcome back {}", when));
    EXPECT_TRUE(test::Eventually([&] { return StoredTimes(written) == 1; }));
  };

  ASSERT_NO_FATAL_FAILURE(Stop());
  relay_->Cut();
  StartGateway();
  ASSERT_TRUE(Logged("startup: failed to connect channel") ||
              Logged("Initial connection failed but reconnecting in background"))
      << gateway_->log();
  out_of_reach_then_back("at start");

  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return status() != "CONNECTED"; }, 60s));
  const test::RawResponse restarted = Must(test::CallApi(
      gateway_port_, "POST", fmt::format("/api/channel/channels/{}/restart", channel)));
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(test::StringField(restarted, "state"), "CONNECTING") << restarted.body;
  out_of_reach_then_back("after a restart request");
}

// Two connects at the same moment on a channel to pair get one pairing and the same code, never
// an error; the code links. A connect whose dial fails leaves nothing shown or stored as
// connecting.
TEST_F(StopAndRestartProcessTest, ConnectsAtOnceShareOnePairingAndAFailedOneLeavesNoConnecting) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const test::RawResponse created =
        Must(test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp",
                           fmt::format(R"({{"name":"pair {}"}})", round)));
    const std::string id = test::StringField(created, "id");
    const std::string path = fmt::format("/api/channel/channels/{}/connect", id);
    auto first = std::async(std::launch::async,
                            [&] { return Must(test::CallApi(gateway_port_, "POST", path)); });
    auto second = std::async(std::launch::async,
                             [&] { return Must(test::CallApi(gateway_port_, "POST", path)); });
    const test::RawResponse one = first.get();
    const test::RawResponse other = second.get();
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string code = test::StringField(one, "qrCode");
    EXPECT_FALSE(code.empty()) << one.body;
    EXPECT_EQ(test::StringField(other, "qrCode"), code);
    EXPECT_EQ(Status(id), "CONNECTING");
    if (round > 0) continue;
    const test::RawResponse scanned = Must(
        test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
    EXPECT_EQ(scanned.status, 200) << scanned.body;
    EXPECT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; })) << gateway_->log();
  }

  // The link to the service drops under a pairing, and a new connect cannot dial.
  const test::RawResponse created = Must(test::CallApi(
      gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"unreachable"})"));
  const std::string id = test::StringField(created, "id");
  const std::string path = fmt::format("/api/channel/channels/{}/connect", id);
  const test::RawResponse paired = Must(test::CallApi(gateway_port_, "POST", path));
  ASSERT_FALSE(test::StringField(paired, "qrCode").empty()) << paired.body;
  relay_->Cut();
  EXPECT_TRUE(test::Eventually([&] { return Status(id) == "DISCONNECTED"; }, 30s))
      << Status(id) << gateway_->log();
  const test::RawResponse failed = Must(test::CallApi(gateway_port_, "POST", path));
  EXPECT_NE(failed.status, 200) << failed.body;
  EXPECT_EQ(Status(id), "DISCONNECTED");
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "DISCONNECTED"; }, 10s))
      << Stored("status", id);
  relay_->Restore();
}

// A fresh connect whose "CONNECTING" the database refuses, as a full disk would: the pairing is
// reported all the same, the row takes it once the database writes again, and the code links.
TEST_F(StopAndRestartProcessTest, APairingWhoseConnectingCouldNotBeStoredIsReportedAndStoredLater) {
  const test::RawResponse created = Must(
      test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"new"})"));
  const std::string id = test::StringField(created, "id");
  RefuseChannelUpdates("refuse_connecting", "NEW.status = 'CONNECTING'");
  const test::RawResponse connected = Must(
      test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
  const std::string code = test::StringField(connected, "qrCode");
  ASSERT_FALSE(code.empty()) << connected.body;
  EXPECT_EQ(Stored("status", id), "CREATED");
  EXPECT_EQ(ReportedWhile([&] { return Status(id); }, 3s), std::set<std::string>{"CONNECTING"});

  DropTrigger("refuse_connecting");
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "CONNECTING"; }, 10s))
      << Stored("status", id) << gateway_->log();
  const test::RawResponse scanned =
      Must(test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
  EXPECT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "CONNECTED"; }))
      << Stored("status", id) << gateway_->log();
}

// The service stops answering a linked channel (it keeps the connection and says nothing): from
// the first keep-alive it does not answer, the channel is not shown connected and a send is
// refused at once; nothing of the spell is stored. Once the service answers again the channel is
// connected within 3 s, whatever the service sends first, and sends pass.
TEST_F(StopAndRestartProcessTest, AServiceThatStopsAnsweringIsNotShownConnectedUntilItAnswers) {
  const std::string channel = LinkChannel("phone");
  relay_->Silence();
  const auto silenced = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::Eventually([&] { return Status(channel) != "CONNECTED"; }, 60s))
      << gateway_->log();
  std::printf("not shown connected %lld ms after the service fell silent\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - silenced)
                                         .count()));
  EXPECT_TRUE(
      Logged(fmt::format("keep-alive not answered: the channel is not connected until the service "
                         "answers instanceId={}",
                         channel)));
  EXPECT_EQ(Status(channel), "CONNECTING");
  ExpectSendRefusedAsNotConnected(channel, "into the silence");
  EXPECT_EQ(Stored("status", channel), "CONNECTED");

  relay_->Restore();
  // Whatever the service sends first ends the silence, not only the next ping's answer.
  const auto restored = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::Eventually([&] { return Status(channel) == "CONNECTED"; }, 3s))
      << gateway_->log();
  std::printf("shown connected %lld ms after the service answered again\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restored)
                                         .count()));
  SendsAndIsRead(channel, "heard again");
  const std::string written = ContactWrites("you are back");
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(written) == 1; }));
}

// A logout whose device cannot be erased, as on a full disk: the account is unlinked all the same,
// so the channel is not shown connected and a send is refused.
TEST_F(StopAndRestartProcessTest, ALogoutWhoseEraseFailsIsNotShownConnected) {
  const std::string channel = LinkChannel("phone");
  ASSERT_OK(db_->Exec({},
                      "CREATE TRIGGER refuse_erase BEFORE DELETE ON tamsel_device BEGIN "
                      "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", channel)));
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_TRUE(Logged("logout: the unlinked device could not be erased yet")) << gateway_->log();
  EXPECT_EQ(Status(channel), "DISCONNECTED");
  ExpectSendRefusedAsNotConnected(channel, "after the logout");
  DropTrigger("refuse_erase");
}

// A pairing nobody scans ends while the database refuses its disconnection, and a new code is
// asked before the database writes again: the new pairing makes the old one's end out of date, so
// that end is never stored over it. The new pairing stays "CONNECTING", the daemon hears of no
// disconnection, and the new code links when it is scanned.
TEST_F(StopAndRestartProcessTest, ANewPairingIsNotEndedByTheWaitingEndOfTheOneBefore) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(id = PairingEndedUnstored("4"));
  const std::string connect = fmt::format("/api/channel/channels/{}/connect", id);

  const std::string code =
      test::StringField(Must(test::CallApi(gateway_port_, "POST", connect)), "qrCode");
  ASSERT_FALSE(code.empty());
  AcceptOutboxRows("refuse_ended");
  std::this_thread::sleep_for(1500ms);  // what waits is tried every second
  EXPECT_EQ(Stored("status", id), "CONNECTING");
  EXPECT_EQ(Status(id), "CONNECTING");
  const test::RawResponse scanned =
      Must(test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
  EXPECT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", id) == "CONNECTED"; }))
      << Stored("status", id) << gateway_->log();
  EXPECT_EQ(Status(id), "CONNECTED");
  EXPECT_EQ(Told("integration.channel.disconnected"), 0);
}

// A text goes out while the database refuses its event, and the live channel that kept the event
// ends before the database writes again: by a restart request, by a logout, or by a SIGTERM whose
// stop is still under way when the database writes again. The text is in the history once and
// the daemon is told of it once.
TEST_F(StopAndRestartProcessTest, ASentTextsEventWaitingWhenItsLiveChannelEndsIsStoredOnce) {
  enum class End { kRestart, kLogout, kStop };
  for (const End end : {End::kRestart, End::kLogout, End::kStop}) {
    SCOPED_TRACE(end == End::kRestart ? "restart" : end == End::kLogout ? "logout" : "stop");
    const std::string channel = LinkChannel(fmt::format("phone {}", static_cast<int>(end)));
    RefuseOutboxRows("refuse_sent", "NEW.name = 'channel.message_sent'");
    constexpr std::string_view kRefused = "send_message: failed to emit message_sent event";
    const int refused_before = Count(gateway_->log(), kRefused);
    const test::RawResponse sent = Text(channel, "kept past its live channel");
    ASSERT_EQ(sent.status, 201) << sent.body;
    const std::string id = test::StringField(sent, "messageId");
    ASSERT_TRUE(
        test::Eventually([&] { return Count(gateway_->log(), kRefused) > refused_before; }));

    if (end == End::kRestart) {
      const test::RawResponse restarted = Must(test::CallApi(
          gateway_port_, "POST", fmt::format("/api/channel/channels/{}/restart", channel)));
      ASSERT_EQ(restarted.status, 200) << restarted.body;
    } else if (end == End::kLogout) {
      const test::RawResponse logout = Must(test::CallApi(
          gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", channel)));
      ASSERT_EQ(logout.status, 200) << logout.body;
    } else {
      ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
      ASSERT_TRUE(gateway_->Logs("disconnecting all instances..."));
    }
    std::this_thread::sleep_for(1500ms);  // a few more tries fail, with the live channel gone
    AcceptOutboxRows("refuse_sent");
    if (end == End::kStop) {
      EXPECT_EQ(gateway_->Wait(), 0) << gateway_->log();
      EXPECT_TRUE(
          WithoutColour(gateway_->log()).contains("sent message's event stored once the database"))
          << gateway_->log();
      StartGateway();
    }
    // Of this channel: the others linked to the same phone see the text too, as theirs.
    using Counts = std::tuple<std::int64_t, std::int64_t>;
    const auto stored_and_told = [&] {
      return *Must(db_->QueryRow<std::int64_t, std::int64_t>(
          {},
          "SELECT (SELECT COUNT(*) FROM gateway_messages WHERE channel_id = ?1 AND "
          "platform_message_id = ?2), (SELECT COUNT(*) FROM shared_outbox WHERE source = "
          "'integration' AND name = 'integration.channel_message.received' AND "
          "json_extract(payload, '$.payload.channelId') = ?1 AND "
          "json_extract(payload, '$.payload.messageId') = ?2)",
          channel, id));
    };
    EXPECT_TRUE(test::Eventually([&] { return stored_and_told() == Counts{1, 1}; }, 30s))
        << gateway_->log();
    std::this_thread::sleep_for(1s);  // a second copy would be on its way by now
    EXPECT_EQ(stored_and_told(), (Counts{1, 1}));
  }
}

// The phone removes the linked device. The logout's own write stores the row down without its
// device, with the logout's event, but the event's handling cannot store the row again before the
// gateway is killed, so the event still waits in the outbox at the next start. That start must
// not make the logout look out of date: the daemon is told of it once, and the channel stays down.
TEST_F(StopAndRestartProcessTest, ALogoutByThePhoneWaitingAtAKillIsToldOnceAfterTheStart) {
  const std::string channel = LinkChannel("phone");
  const std::string device = SenderOf(test::StringField(Text(channel, "before"), "messageId"));
  RefuseChannelUpdates("refuse_down", "NEW.status = 'DISCONNECTED' AND OLD.device_jid = ''");
  const test::RawResponse unlinked = Must(
      test::CallApi(sandbox_port_, "POST", "/unlink", fmt::format(R"({{"device":"{}"}})", device)));
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  ASSERT_TRUE(Logged("failed to update instance on logout")) << gateway_->log();
  // The client erases the device once the gateway has taken the logout: the kill comes after
  // both, with only the stored status behind.
  ASSERT_TRUE(test::Eventually([&] {
    return *Must(db_->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM tamsel_device")) == 0;
  }));
  gateway_->Kill();
  DropTrigger("refuse_down");
  const auto told = [&] { return Told("integration.channel.logged_out"); };
  ASSERT_EQ(told(), 0);
  ASSERT_EQ(Stored("status", channel), "DISCONNECTED");
  ASSERT_EQ(Stored("device_jid", channel), "");

  StartGateway();
  EXPECT_TRUE(test::Eventually([&] { return told() == 1; }, 30s)) << gateway_->log();
  EXPECT_TRUE(test::Eventually([&] { return Stored("status", channel) == "DISCONNECTED"; }));
  std::this_thread::sleep_for(4s);  // past the start-up's turn of the channel
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(Status(channel), "DISCONNECTED");
}

// A channel shows its first code and the gateway is killed: at the next start it is reported
// and stored DISCONNECTED from the moment the API answers, not CONNECTING until its turn comes.
TEST_F(StopAndRestartProcessTest, AChannelNeverLinkedIsDisconnectedFromTheStart) {
  const test::RawResponse created = Must(
      test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"new"})"));
  const std::string id = test::StringField(created, "id");
  const test::RawResponse connected = Must(
      test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
  ASSERT_FALSE(test::StringField(connected, "qrCode").empty()) << connected.body;
  ASSERT_TRUE(test::Eventually([&] { return Stored("status", id) == "CONNECTING"; }));
  gateway_->Kill();
  StartGateway();
  EXPECT_EQ(Status(id), "DISCONNECTED");
  EXPECT_EQ(Stored("status", id), "DISCONNECTED");
  std::this_thread::sleep_for(4s);  // past its turn
  EXPECT_EQ(Status(id), "DISCONNECTED");
}

// The phone unlinks the device and the gateway is killed 0 to 10 ms later, wherever that falls
// among what the unlink writes (the logout's event, the row, the client's erase of the device).
// After each start the logout is told exactly once, the channel is never shown CONNECTED, and the
// row ends DISCONNECTED recording no device.
TEST_F(StopAndRestartProcessTest, AKillJustAfterThePhoneUnlinksTellsTheLogoutOnceAfterTheStart) {
  std::map<std::string, int> outcomes;
  for (int round = 0; round <= 10; ++round) {
    const auto after = std::chrono::milliseconds(round);
    SCOPED_TRACE(fmt::format("killed {} ms after the unlink", after.count()));
    const std::string channel = LinkChannel(fmt::format("phone {}", round));
    const std::string device = SenderOf(test::StringField(Text(channel, "before"), "messageId"));
    const auto told = [&] {
      return *Must(db_->QueryRow<std::int64_t>(
          {},
          "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND name = "
          "'integration.channel.logged_out' AND json_extract(payload, '$.payload.channelId') = ?1",
          channel));
    };
    const test::RawResponse unlinked = Must(test::CallApi(
        sandbox_port_, "POST", "/unlink", fmt::format(R"({{"device":"{}"}})", device)));
    ASSERT_EQ(unlinked.status, 200) << unlinked.body;
    std::this_thread::sleep_for(after);
    gateway_->Kill();
    const std::int64_t told_before = told();
    StartGateway();
    bool shown_connected = false;
    const auto done = [&] {
      shown_connected = shown_connected || Status(channel) == "CONNECTED";
      return told() == 1 && Stored("status", channel) == "DISCONNECTED";
    };
    EXPECT_TRUE(test::Eventually(done, 30s))
        << told() << " told, " << Stored("status", channel) << " stored\n"
        << gateway_->log();
    // Past the start-up's turn of the channel, and past a login it might try.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      shown_connected = shown_connected || Status(channel) == "CONNECTED";
    }
    EXPECT_FALSE(shown_connected);
    EXPECT_EQ(told(), 1) << gateway_->log();
    EXPECT_EQ(Stored("status", channel), "DISCONNECTED");
    EXPECT_EQ(Stored("device_jid", channel), "");
    ++outcomes[fmt::format("told {} before the kill", told_before)];
  }
  for (const auto& [outcome, rounds] : outcomes)
    std::printf("%s: %d rounds\n", outcome.c_str(), rounds);
}

}  // namespace
}  // namespace ostrel
