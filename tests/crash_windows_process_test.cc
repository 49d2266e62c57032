// The real gateway killed at chosen moments beside the stand-in service, and started again on the
// same data: while a pairing is being confirmed, just after a channel's first login, and while the
// phone's history comes in with live texts beside it. After each start the device table holds only
// what a channel records, nothing is shown connected before its channel logs in again, and every
// history chunk and live text is stored exactly once.
//
// KILL_SWEEP_US="from,to,step" (microseconds) runs the pairing's kills over that range instead of
// the few moments below, for measuring by hand.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;
using namespace std::chrono_literals;

class CrashWindowsProcessTest : public test::GatewayWithSandbox {
 protected:
  // Stored devices that no channel's row records.
  std::int64_t DevicesNoChannelRecords() {
    return *Must(db_->QueryRow<std::int64_t>(
        {},
        "SELECT COUNT(*) FROM tamsel_device WHERE jid NOT IN (SELECT device_jid FROM "
        "gateway_channels WHERE device_jid IS NOT NULL)"));
  }

  std::string NewChannel(std::string_view name) {
    const test::RawResponse created =
        Must(test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp",
                           fmt::format(R"({{"name":"{}"}})", name)));
    EXPECT_EQ(created.status, 201) << created.body;
    return test::StringField(created, "id");
  }

  std::string Code(std::string_view channel) {
    const test::RawResponse connected = Must(test::CallApi(
        gateway_port_, "POST", fmt::format("/api/channel/channels/{}/connect", channel)));
    const std::string code = test::StringField(connected, "qrCode");
    EXPECT_FALSE(code.empty()) << connected.body;
    return code;
  }

  int Scan(const std::string& code) {
    const auto scanned =
        test::CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code));
    return scanned ? scanned->status : 0;
  }

  void Stop() {
    ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
    ASSERT_EQ(gateway_->Wait(), 0) << gateway_->log();
  }

  bool LoggedNow(std::string_view piece) {
    return gateway_->log().find(piece) != std::string::npos;
  }
};

std::vector<Duration> PairingKillMoments() {
  std::vector<Duration> moments;
  if (const char* sweep = std::getenv("KILL_SWEEP_US")) {
    long from = 0, to = 0, step = 1;
    if (std::sscanf(sweep, "%ld,%ld,%ld", &from, &to, &step) == 3 && step > 0) {
      for (long at = from; at <= to; at += step) moments.push_back(std::chrono::microseconds(at));
      return moments;
    }
  }
  for (const int us : {0, 2'000, 3'000, 4'000, 5'500, 7'000, 15'000, 30'000}) {
    moments.push_back(std::chrono::microseconds(us));
  }
  return moments;
}

// Killed at each moment after the scan request is written: after the start the device table
// holds only what a channel records, the channel ends linked or down, one down links with a new
// scan, and after a clean restart a contact with no session yet reaches the device.
TEST_F(CrashWindowsProcessTest, AKillWhilePairingLeavesOnlyDevicesAChannelRecords) {
  int round = 0, linked_by_the_kill = 0, down = 0, refused_logins = 0;
  for (const Duration moment : PairingKillMoments()) {
    SCOPED_TRACE(fmt::format("killed {} us after the scan", moment.count() / 1000));
    const std::string id = NewChannel(fmt::format("round {}", round));
    const std::string code = Code(id);
    std::atomic<int> scanned{-1};
    std::thread scan([&] { scanned = Scan(code); });
    std::this_thread::sleep_for(moment);
    gateway_->Kill();
    EXPECT_EQ(DevicesNoChannelRecords(), 0);
    StartGateway();
    EXPECT_EQ(DevicesNoChannelRecords(), 0);
    scan.join();
    std::string settled;
    ASSERT_TRUE(test::Eventually(
        [&] {
          settled = Status(id);
          return Stored("status", id) == settled &&
                 (settled == "CONNECTED" || settled == "DISCONNECTED");
        },
        30s))
        << Status(id) << " " << Stored("status", id) << gateway_->log();
    // A device the service refused is erased just after its channel is stored down.
    EXPECT_TRUE(test::Eventually([&] { return DevicesNoChannelRecords() == 0; })) << settled;
    if (settled == "CONNECTED") {
      ++linked_by_the_kill;
      EXPECT_EQ(scanned.load(), 200);
    } else {
      ++down;
      if (LoggedNow(fmt::format("tamsel logged out \x1b[2minstanceId=\x1b[0m{}", id))) {
        ++refused_logins;
      }
      EXPECT_EQ(Stored("device_jid", id), "");
      ASSERT_EQ(Scan(Code(id)), 200) << gateway_->log();
      ASSERT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; }));
    }

    ASSERT_NO_FATAL_FAILURE(Stop());
    StartGateway();
    ASSERT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; }, 30s))
        << gateway_->log();
    const std::string contact = fmt::format("49155700{:03}", round);
    const std::string written = ContactWrites("first words", contact);
    // Every linked device of the account gets it: each channel stores it once.
    const auto stored_times = [&] {
      return *Must(db_->QueryRow<std::int64_t>(
          {},
          "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = ?1 AND "
          "channel_id = ?2",
          written, id));
    };
    EXPECT_TRUE(test::Eventually([&] { return stored_times() == 1; }, 30s)) << gateway_->log();
    EXPECT_FALSE(LoggedNow("failed to decrypt")) << gateway_->log();
    EXPECT_EQ(DevicesNoChannelRecords(), 0);
    ++round;
  }
  std::printf(
      "%d rounds: %d linked through the kill, %d down and paired again, of which %d had a stored "
      "device whose login the service refused\n",
      round, linked_by_the_kill, down, refused_logins);
}

// Killed just after the channel's first login is told: its Connected may wait in the outbox at
// the kill. After the start the channel is never shown connected before it logs in again, and a
// send meanwhile is refused as for a channel that is connecting.
TEST_F(CrashWindowsProcessTest, AConnectedOfTheRunBeforeIsNotShownAfterTheStart) {
  int round = 0, replayed = 0;
  for (const Duration moment : {0ms, 2ms, 5ms}) {
    SCOPED_TRACE(fmt::format("killed {} ms after the first login", moment.count() / 1'000'000));
    const std::string id = NewChannel(fmt::format("round {}", round++));
    const std::string code = Code(id);
    const std::string connected = fmt::format("tamsel connected \x1b[2minstanceId=\x1b[0m{}", id);
    std::thread scan([&] { (void)Scan(code); });
    const auto asked = std::chrono::steady_clock::now();
    while (!LoggedNow(connected) && std::chrono::steady_clock::now() - asked < 30s) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(LoggedNow(connected)) << gateway_->log();
    std::this_thread::sleep_for(moment);
    gateway_->Kill();
    StartGateway();
    int polls = 0, refused = 0;
    while (!LoggedNow(connected) && polls < 2000) {
      ++polls;
      // The channel shows its own login a moment before its log line says so.
      if (Status(id) == "CONNECTED") {
        EXPECT_TRUE(test::Eventually([&] { return LoggedNow(connected); }, 1s))
            << "shown connected before its login, poll " << polls;
        break;
      }
      if (polls % 50 == 1) {
        const test::RawResponse sent = Text(id, "too early");
        if (sent.status == 400 && test::StringField(sent, "code") == "INTEGRATION_NOT_CONNECTED") {
          ++refused;
        } else if (!LoggedNow(connected)) {
          ADD_FAILURE() << sent.status << " " << sent.body;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    scan.join();
    EXPECT_TRUE(LoggedNow(connected)) << gateway_->log();
    EXPECT_TRUE(test::Eventually([&] { return Status(id) == "CONNECTED"; })) << gateway_->log();
    if (LoggedNow("connection event of an earlier run: left out")) ++replayed;
    std::printf("%d polls before the login, %d sends refused as not connected\n", polls, refused);
  }
  std::printf("%d of %d rounds found the run before's Connected waiting\n", replayed, round);
}

// 3,000 history chunks over 300 chats, one text each, with live texts beside them; the gateway is
// killed, or stopped, while they come in. Every chunk and every live text is stored exactly once.
class HistoryCrashProcessTest : public CrashWindowsProcessTest,
                                public ::testing::WithParamInterface<std::pair<int, Duration>> {};

TEST_P(HistoryCrashProcessTest, EveryChunkAndLiveTextIsStoredOnce) {
  const auto [signal, after] = GetParam();
  const std::string id = LinkChannel("history");
  ASSERT_FALSE(HasFailure()) << gateway_->log();
  // In batches of 100, each from 100 of the 300 chats.
  std::vector<std::string> chunks;
  std::string history_failed;
  std::thread history([&] {
    for (int batch = 0; batch < 30 && history_failed.empty(); ++batch) {
      const auto sent =
          test::CallApi(sandbox_port_, "POST", "/history",
                        fmt::format(R"({{"from":"{}","text":"old {}","count":100,"chats":100}})",
                                    4915580000 + (batch % 3) * 100, batch));
      const auto ids = sent && sent->status == 200 ? json::Parse(sent->body)
                                                   : Result<json::Value>(Fail("not sent"));
      const json::Value* listed = ids ? ids->Find("ids") : nullptr;
      if (listed == nullptr) {
        history_failed = sent ? sent->body : sent.error().text();
        return;
      }
      for (const json::Value& each : listed->items()) chunks.push_back(each.text());
    }
  });
  std::vector<std::string> live;
  const auto began = std::chrono::steady_clock::now();
  bool signalled = false;
  while (live.size() < 20 || !signalled) {
    live.push_back(ContactWrites(fmt::format("live {}", live.size())));
    if (!signalled && std::chrono::steady_clock::now() - began >= after) {
      signalled = true;
      std::printf("signal %d after %lld ms, %lld messages stored by then\n", signal,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - began)
                                             .count()),
                  static_cast<long long>(*Must(
                      db_->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages"))));
      if (signal == SIGKILL) {
        gateway_->Kill();
      } else {
        ASSERT_NO_FATAL_FAILURE(Stop());
      }
      StartGateway();
    }
    std::this_thread::sleep_for(400ms);
  }
  history.join();
  ASSERT_EQ(history_failed, "");
  ASSERT_EQ(chunks.size(), 3000u);
  std::set<std::string> all(chunks.begin(), chunks.end());
  all.insert(live.begin(), live.end());
  const auto stored = [&] {
    std::int64_t once = 0;
    for (const auto& [platform_id, times] : Must(db_->Query<std::string, std::int64_t>(
             {}, "SELECT platform_message_id, COUNT(*) FROM gateway_messages GROUP BY 1"))) {
      EXPECT_LE(times, 1) << platform_id;
      if (all.contains(platform_id) && times == 1) ++once;
    }
    return once;
  };
  std::int64_t once = 0;
  EXPECT_TRUE(test::Eventually(
      [&] { return (once = stored()) == static_cast<std::int64_t>(all.size()); }, 120s))
      << once << " of " << all.size() << " stored";
  std::printf("%lld of %zu chunks and live texts stored once\n", static_cast<long long>(once),
              all.size());
}

INSTANTIATE_TEST_SUITE_P(Kills, HistoryCrashProcessTest,
                         ::testing::Values(std::pair{SIGKILL, Duration(2500ms)},
                                           std::pair{SIGKILL, Duration(8s)},
                                           std::pair{SIGTERM, Duration(2500ms)}));

}  // namespace
}  // namespace ostrel
