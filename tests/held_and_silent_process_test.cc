// The real gateway and the stand-in service with faults put into the real processes: a logout
// while another program holds the database's write lock keeps the text the contact sent just
// before, or is refused and loses nothing; sends asked while the service has fallen silent are
// refused once the gateway knows it and never reach the contact later; and a stop whose writes
// wait on a held lock ends within its budget, having closed the stores.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "testing/support/assertions.h"
#include "testing/support/raw_http.h"
#include "tests/gateway_with_sandbox.h"
#include "tests/lock_holder.h"

namespace ostrel {
namespace {

using test::Must;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HeldAndSilentProcessTest : public test::GatewayWithSandbox {
 protected:
  // The lock holder is forked before the gateway and its threads exist.
  void SetUp() override {
    lock_ = std::make_unique<LockHolder>(dir_.path() + "/ostrel.db");
    GatewayWithSandbox::SetUp();
  }
  void TearDown() override { lock_.reset(); }

  void BeforeGatewayStarts() override { RelayTheService(); }

  // A text whose answer may take the send's whole time-out, longer than CallApi waits.
  test::RawResponse PatientText(std::string_view channel, std::string_view text) {
    const std::string body =
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel, kContact, text);
    test::RawConnection connection = Must(test::RawConnection::Open(gateway_port_));
    if (!connection.Send(fmt::format("POST /api/messaging/messages/text HTTP/1.1\r\nHost: "
                                     "localhost\r\nX-Owner-Id: {}\r\nContent-Type: "
                                     "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                     test::kQuickStartOwner, body.size(), body))) {
      return {};
    }
    return Must(connection.ReadResponse(150s));
  }

  // The texts that have reached the contact's devices so far.
  std::vector<std::string> ContactRead() {
    const test::RawResponse inbox =
        Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kContact)));
    std::vector<std::string> texts;
    const json::Value entries = Must(json::Parse(inbox.body));
    for (const json::Value& entry : entries.items()) {
      if (const json::Value* text = entry.Find("text")) texts.push_back(text->text());
    }
    return texts;
  }

  bool Logged(std::string_view piece, Duration patience = 30s) {
    return test::Eventually([&] { return gateway_->log().find(piece) != std::string::npos; },
                            patience);
  }

  std::unique_ptr<LockHolder> lock_;
};

// The contact writes while another program holds the write lock, and the channel is logged out
// half a second later. Held for less than the database's busy time, the text is stored and the
// logout goes ahead; held past it, the text cannot be stored before the device would be unlinked,
// so the logout is refused and the channel stays linked. Either way the text is stored once and
// the daemon told of it once.
TEST_F(HeldAndSilentProcessTest, ALogoutBesideAHeldLockKeepsTheTextReceivedJustBefore) {
  struct Case {
    Duration held;
    bool logs_out;
  };
  for (const Case& c : {Case{3500ms, true}, Case{8s, false}}) {
    SCOPED_TRACE(fmt::format("held {} ms", c.held.count() / 1'000'000));
    const std::string channel = LinkChannel(fmt::format(
        "phone {}", std::chrono::duration_cast<std::chrono::milliseconds>(c.held).count()));
    ASSERT_TRUE(lock_->Take());
    const auto taken = Clock::now();
    const std::string written = ContactWrites("just before the logout");
    std::this_thread::sleep_for(500ms);
    auto logout = std::async(std::launch::async, [&] {
      return Must(test::CallApi(gateway_port_, "DELETE",
                                fmt::format("/api/channel/channels/{}/logout", channel)));
    });
    std::this_thread::sleep_until(taken + c.held);
    ASSERT_TRUE(lock_->Release());
    const test::RawResponse answer = logout.get();
    std::printf("held %lld ms: logout answered %d after %lld ms: %s\n",
                static_cast<long long>(c.held.count() / 1'000'000), answer.status,
                MillisSince(taken), answer.body.c_str());
    if (c.logs_out) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(Status(channel), "DISCONNECTED");
    } else {
      EXPECT_EQ(answer.status, 500) << answer.body;
      EXPECT_EQ(test::StringField(answer, "code"), "DATABASE_ERROR") << answer.body;
      EXPECT_EQ(Status(channel), "CONNECTED");
    }
    EXPECT_TRUE(test::Eventually([&] { return StoredTimes(written) == 1; }, 30s))
        << gateway_->log();
    EXPECT_TRUE(test::Eventually([&] { return PublishedTimes()[written] == 1; }, 30s));
    std::this_thread::sleep_for(2s);  // a second copy would be on its way by now
    EXPECT_EQ(StoredTimes(written), 1);
    EXPECT_EQ(PublishedTimes()[written], 1);
  }
}

// The link to the service is slow (1.5 s each way) and another program holds the write lock for
// 20 s when the channel is logged out; the contact writes 0.1 s after the logout was asked, so the
// text would reach the gateway while the logout waits for its answer, and the device would be
// unlinked before the database could take the text. The logout is refused, the channel stays
// linked, and the text is stored once and the daemon told of it once, once the lock is given back.
TEST_F(HeldAndSilentProcessTest, ATextThatArrivesDuringItsOwnLogoutIsStoredAndToldOnce) {
  const std::string channel = LinkChannel("phone");
  relay_->Delay(1500ms);
  ASSERT_TRUE(lock_->Take());
  const auto taken = Clock::now();
  auto logout = std::async(std::launch::async, [&] {
    return Must(test::CallApi(gateway_port_, "DELETE",
                              fmt::format("/api/channel/channels/{}/logout", channel)));
  });
  std::this_thread::sleep_for(100ms);
  const std::string written = ContactWrites("during the logout");
  const test::RawResponse answer = logout.get();
  std::printf("logout answered %d after %lld ms: %s\n", answer.status, MillisSince(taken),
              answer.body.c_str());
  std::this_thread::sleep_until(taken + 20s);
  ASSERT_TRUE(lock_->Release());
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(test::StringField(answer, "code"), "DATABASE_ERROR") << answer.body;
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(written) == 1; }, 30s)) << gateway_->log();
  EXPECT_TRUE(test::Eventually([&] { return PublishedTimes()[written] == 1; }, 30s));
  std::this_thread::sleep_for(2s);  // a second copy would be on its way by now
  EXPECT_EQ(StoredTimes(written), 1);
  EXPECT_EQ(PublishedTimes()[written], 1);
  EXPECT_EQ(Status(channel), "CONNECTED");
}

// The service falls silent for 90 s (it keeps the connection and passes nothing), and three texts
// are asked 3, 8 and 13 s into the silence. The first goes out at once and keeps its time-out;
// the later ones are answered as not connected once the gateway knows of the silence, within
// 45 s of being asked, and never reach the contact, also after the service wakes.
TEST_F(HeldAndSilentProcessTest, SendsAskedIntoASilenceAreRefusedOnceItIsKnownAndNeverSentLater) {
  const std::string channel = LinkChannel("phone");
  SendsAndIsRead(channel, "before the silence");  // the contact's devices are known by now
  relay_->Silence();
  const auto silenced = Clock::now();
  struct Asked {
    std::string text;
    Duration at;
    std::future<test::RawResponse> answer;
    long long answered_after_ms = -1;
  };
  std::vector<Asked> asked;
  for (const auto& [text, at] :
       {std::pair{"first into the silence", 3s}, std::pair{"second into the silence", 8s},
        std::pair{"third into the silence", 13s}}) {
    asked.push_back({text, at, {}});
  }
  for (Asked& send : asked) {
    send.answer = std::async(std::launch::async, [&, at = send.at, text = send.text] {
      std::this_thread::sleep_until(silenced + at);
      return PatientText(channel, text);
    });
  }
  std::vector<test::RawResponse> answers(asked.size());
  // Polled so that the time of each answer is known; the first may be answered only once the
  // service wakes.
  bool restored = false;
  for (std::size_t answered = 0; answered < asked.size();) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i].answered_after_ms >= 0 ||
          asked[i].answer.wait_for(10ms) != std::future_status::ready) {
        continue;
      }
      asked[i].answered_after_ms =
          MillisSince(silenced) -
          std::chrono::duration_cast<std::chrono::milliseconds>(asked[i].at).count();
      answers[i] = asked[i].answer.get();
      ++answered;
    }
    if (!restored && Clock::now() > silenced + 90s) {
      relay_->Restore();
      restored = true;
    }
  }
  if (!restored) {
    std::this_thread::sleep_until(silenced + 90s);
    relay_->Restore();
  }
  for (std::size_t i = 0; i < asked.size(); ++i) {
    std::printf("%s: %d, %lld ms after it was asked: %s\n", asked[i].text.c_str(),
                answers[i].status, asked[i].answered_after_ms, answers[i].body.c_str());
  }
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(answers[i].status, 400) << answers[i].body;
    EXPECT_EQ(test::StringField(answers[i], "code"), "INTEGRATION_NOT_CONNECTED")
        << answers[i].body;
    EXPECT_LT(asked[i].answered_after_ms, 45'000);
  }
  ASSERT_TRUE(test::Eventually([&] { return Status(channel) == "CONNECTED"; }, 60s))
      << gateway_->log();
  SendsAndIsRead(channel, "after the silence");  // whatever was written before has arrived
  const std::vector<std::string> read = ContactRead();
  // The first was written before the silence was known: it may arrive once the service wakes.
  std::printf("the first reached the contact %lld times\n",
              static_cast<long long>(std::ranges::count(read, asked[0].text)));
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(std::ranges::count(read, asked[i].text), 0) << asked[i].text;
  }
}

// The channel's status and a sent message's event both wait to be stored, and
// the gateway is stopped while another program holds the write lock for good: it exits 0 within
// its 30 s, having closed its stores, and logs what it dropped.
TEST_F(HeldAndSilentProcessTest, AStopWhoseWritesWaitOnAHeldLockEndsInTimeAndClosesTheStores) {
  RefuseOutboxRows("refuse_connected", "NEW.name = 'channel.gateway_connected'");
  const std::string channel = LinkChannel("phone");
  RefuseOutboxRows("refuse_sent", "NEW.name = 'channel.message_sent'");
  ASSERT_EQ(Text(channel, "its event waits").status, 201);
  ASSERT_TRUE(Logged("failed to persist domain events"));
  ASSERT_TRUE(Logged("send_message: failed to emit message_sent event"));

  ASSERT_TRUE(lock_->Take());
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  const std::optional<int> exited = gateway_->Wait(40s);
  const long long took = MillisSince(asked);
  ASSERT_TRUE(lock_->Release());
  std::printf("stopped in %lld ms\n", took);
  EXPECT_EQ(exited, 0) << gateway_->log();
  EXPECT_LT(took, 30'000) << gateway_->log();
  const std::string log = gateway_->log();
  EXPECT_TRUE(log.contains("writes that could not be stored before the stop are dropped")) << log;
  EXPECT_TRUE(log.contains("sqlite store closing")) << log;
  EXPECT_FALSE(log.contains("budget spent")) << log;
}

}  // namespace
}  // namespace ostrel
