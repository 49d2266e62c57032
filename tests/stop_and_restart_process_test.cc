// The real gateway stopped and started again around linked channels, with the stand-in service:
// a stop lets a send in progress finish while an open event stream ends at once; a channel whose
// link was lost before a crash logs in again at the next start, while a logged-out one stays
// down; a logout whose last write fails still reports what happened on the phone.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/json/value.h"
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

  std::string Status(std::string_view channel) {
    auto answer =
        test::CallApi(gateway_port_, "GET", fmt::format("/api/channel/channels/{}", channel));
    return answer ? test::StringField(*answer, "status") : "no answer";
  }

  test::RawResponse Text(std::string_view channel, std::string_view text) {
    return Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                              fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                          channel, kContact, text)));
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
};

TEST_F(StopAndRestartProcessTest, AStopLetsASendInProgressFinishAndEndsTheEventStream) {
  const std::string channel = LinkChannel("phone");
  auto media = Must(test::HttpTestServer::Start([](const test::HttpRequestSeen&) {
    std::this_thread::sleep_for(1500ms);  // a slow media host
    return test::HttpReply{.body = kPng};
  }));
  test::RawConnection stream = Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(stream.Send(fmt::format("GET /api/events HTTP/1.1\r\nHost: h\r\nX-Owner-Id: {}\r\n\r\n",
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

TEST_F(StopAndRestartProcessTest, AChannelCutOffBeforeACrashLinksAgainAndALoggedOutOneDoesNot) {
  const std::string kept = LinkChannel("kept");
  const std::string logged_out = LinkChannel("logged out");
  const test::RawResponse logout = Must(test::CallApi(
      gateway_port_, "DELETE", fmt::format("/api/channel/channels/{}/logout", logged_out)));
  ASSERT_EQ(logout.status, 200) << logout.body;

  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return Status(kept) == "DISCONNECTED"; }, 60s))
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

}  // namespace
}  // namespace ostrel
