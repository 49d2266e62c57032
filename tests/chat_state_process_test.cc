// Chat state shared by the devices of one account, through the real gateway and the stand-in
// service: channels linked as devices of the sandbox's phone. A pin, an archive and a mute made
// on one channel are told to the account's other devices by the service, and show on their
// channels within seconds; a channel linked afterwards starts with all three.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sql/pool.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

// The contact's chat, as the address book in the account's settings makes it on each device.
constexpr std::string_view kChat = "4915550001@s.whatsapp.net";
// The end of the mute, in Unix milliseconds: far enough ahead to stand while the test runs.
constexpr std::int64_t kMuteEnd = 4'102'444'800'000;  // 2100-01-01

class ChatStateProcessTest : public test::GatewayWithSandbox {
 protected:
  // "pinned archived muted-until" of the channel's row of the contact's chat, or "absent", in the
  // database `db` (the fixture's gateway's by default).
  std::string State(std::string_view channel, sql::Pool* db = nullptr) {
    if (db == nullptr) db = db_.get();
    return Must(db->QueryRow<std::string>(
                    {},
                    "SELECT (pinned_at IS NOT NULL) || ' ' || archived || ' ' || "
                    "IFNULL(mute_expiration, 'unmuted') FROM gateway_remotes "
                    "WHERE channel_id = ?1 AND remote_id = ?2",
                    std::string(channel), std::string(kChat)))
        .value_or("absent");
  }

  void Act(std::string_view channel, std::string_view action, std::string_view extra = "") {
    const test::RawResponse done = Must(test::CallApi(
        gateway_port_, "POST", fmt::format("/api/channel/remotes/{}", action),
        fmt::format(R"({{"channelId":"{}","remoteId":"{}"{}}})", channel, kContact, extra),
        test::kQuickStartOwner));
    EXPECT_EQ(done.status, 204) << action << ": " << done.body;
  }

  // Within a few seconds, as a person switching devices would expect.
  bool ShowsSoon(std::string_view channel, const std::string& state, sql::Pool* db = nullptr) {
    return test::Eventually([&] { return State(channel, db) == state; }, std::chrono::seconds(10));
  }
};

TEST_F(ChatStateProcessTest, AChangeOnOneDeviceShowsOnTheOthersAndOnOneLinkedLater) {
  const std::string first = LinkChannel("first");
  const std::string second = LinkChannel("second");
  const std::string neither = "0 0 unmuted";
  ASSERT_TRUE(ShowsSoon(first, neither)) << State(first);
  ASSERT_TRUE(ShowsSoon(second, neither)) << State(second);

  // Archiving a chat unpins it, on every device: the pin comes after.
  Act(first, "archive");
  Act(first, "pin");
  Act(first, "mute", fmt::format(R"(,"muteExpiration":{})", kMuteEnd));
  const std::string all = fmt::format("1 1 {}", kMuteEnd);
  EXPECT_TRUE(ShowsSoon(first, all)) << State(first);
  EXPECT_TRUE(ShowsSoon(second, all)) << State(second);

  const std::string third = LinkChannel("third");
  EXPECT_TRUE(ShowsSoon(third, all)) << State(third);

  // One row per chat on each channel: the actions named it by its bare number.
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>(
                {}, "SELECT COUNT(*) FROM gateway_remotes WHERE remote_id NOT LIKE '%@%'")),
            0);

  // And back, from the device linked last.
  Act(third, "unpin");
  Act(third, "unarchive");
  Act(third, "unmute");
  EXPECT_TRUE(ShowsSoon(first, neither)) << State(first);
  EXPECT_TRUE(ShowsSoon(second, neither)) << State(second);
}

// A device that is off while the change is made learns of it when it comes back: the service
// keeps the notice for it. Here the other device runs in a gateway of its own, stopped meanwhile.
TEST_F(ChatStateProcessTest, ADeviceThatWasOffShowsTheChangeOnceItIsBack) {
  test::TempDir other_dir;
  std::map<std::string, std::string> other_env = env_;
  const std::uint16_t other_port = test::FreePort();
  other_env["OSTREL_DATA_DIR"] = other_dir.path();
  other_env["CHANNEL_PORT"] = std::to_string(other_port);
  const auto start_other = [&] {
    auto other = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                      std::vector<std::string>{}, other_env);
    EXPECT_TRUE(other->Logs("http server started")) << other->log();
    return other;
  };
  std::unique_ptr<test::ChildProcess> other = start_other();
  const std::string first = LinkChannel("first");
  const std::string away = LinkChannel("away", other_port);
  const auto other_db = Must(sql::Pool::Open(
      {}, {{.path = other_dir / "ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
  ASSERT_TRUE(ShowsSoon(away, "0 0 unmuted", other_db.get())) << State(away, other_db.get());

  ASSERT_EQ(::kill(other->pid(), SIGTERM), 0);
  ASSERT_EQ(other->Wait(), 0) << other->log();
  Act(first, "archive");
  Act(first, "pin");
  Act(first, "mute", fmt::format(R"(,"muteExpiration":{})", kMuteEnd));
  const std::string all = fmt::format("1 1 {}", kMuteEnd);
  ASSERT_TRUE(ShowsSoon(first, all)) << State(first);

  other = start_other();
  // Its reconnection starts a few seconds after the start.
  EXPECT_TRUE(test::Eventually([&] { return State(away, other_db.get()) == all; },
                               std::chrono::seconds(20)))
      << State(away, other_db.get()) << other->log();
}

}  // namespace
}  // namespace ostrel
