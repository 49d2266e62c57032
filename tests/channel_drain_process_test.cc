// Kills ostrel-gateway again and again while it delivers a backlog of received messages, and
// checks that nothing is lost or counted twice: each message is stored once, published once, and
// the chat's unread count is exact. Each start takes the rows its dead forerunner held at once.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "base/sql/pool.h"
#include "testing/fake_channel/received_text.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace ostrel::gateway {
namespace {

constexpr int kMessages = 2000;
constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kChat = "15552223333@s.whatsapp.net";

pid_t Spawn(const std::map<std::string, std::string>& env) {
  std::vector<std::string> texts;
  for (char** each = environ; *each != nullptr; ++each) texts.emplace_back(*each);
  for (const auto& [name, value] : env) texts.push_back(fmt::format("{}={}", name, value));
  std::vector<char*> envp;
  envp.reserve(texts.size() + 1);
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = OSTREL_GATEWAY_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(ChannelDrainProcessTest, KilledWhileDrainingItLosesNothingAndCountsNothingTwice) {
  test::TempDir dir;
  SeedBacklog(dir.path(), std::string(kOwner), std::string(kChat), kMessages, true);
  auto db = test::Must(sql::Pool::Open(
      {}, {{.path = dir.path() + "/ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
  const auto pending = [&] {
    return *test::Must(db->QueryRow<std::int64_t>(
        {},
        "SELECT COUNT(*) FROM shared_outbox WHERE source = 'gateway' AND processed_at IS NULL"));
  };
  const std::map<std::string, std::string> env = {
      {"OSTREL_DATA_DIR", dir.path()},
      {"CHANNEL_PORT", std::to_string(test::FreePort())},
      {"OSTREL_PARENT_PID", ""}};
  // The rows that a dead gateway still held: their claims, which outlive it by 30 s.
  std::string held_by = "''";
  const auto held = [&] {
    return *test::Must(db->QueryRow<std::int64_t>(
        {}, fmt::format("SELECT COUNT(*) FROM shared_outbox WHERE processed_at IS NULL AND "
                        "claimed_by IN ({})",
                        held_by)));
  };
  int kills = 0;
  int held_at_kills = 0;
  while (pending() > 0) {
    const std::int64_t before = pending();
    const pid_t gateway = Spawn(env);
    // The next gateway takes them at its start, long before their lease is over.
    EXPECT_TRUE(test::Eventually([&] { return held() == 0; }, std::chrono::seconds(10)))
        << "kill " << kills << ": " << held() << " rows wait for their lease";
    // Killed as soon as it has made some progress, mid-batch more often than not.
    (void)test::Eventually([&] { return pending() < before - 200 || pending() == 0; },
                           std::chrono::seconds(30));
    ::kill(gateway, SIGKILL);
    ::waitpid(gateway, nullptr, 0);
    const auto tokens = test::Must(db->Query<std::string>(
        {},
        "SELECT DISTINCT claimed_by FROM shared_outbox WHERE source = 'gateway' AND "
        "processed_at IS NULL AND claimed_by IS NOT NULL"));
    held_by = "''";
    for (const std::string& token : tokens) held_by += ", '" + token + "'";
    if (held() > 0) ++held_at_kills;
    ++kills;
    ASSERT_LT(kills, 200) << "no progress";
  }
  EXPECT_GT(kills, 3);
  EXPECT_GT(held_at_kills, 0) << "no kill came while rows were in hand";
  EXPECT_EQ(*test::Must(db->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages")),
            kMessages);
  EXPECT_EQ(*test::Must(
                db->QueryRow<std::int64_t>({}, "SELECT unread_message_count FROM gateway_remotes")),
            kMessages);
  // The daemon was told of each message once, whenever the gateway died.
  EXPECT_EQ(*test::Must(db->QueryRow<std::int64_t>(
                {},
                "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND "
                "name = 'integration.channel_message.received'")),
            kMessages);
  EXPECT_EQ(*test::Must(db->QueryRow<std::int64_t>(
                {},
                "SELECT COUNT(DISTINCT json_extract(payload, '$.payload.messageId')) FROM "
                "shared_outbox WHERE source = 'integration'")),
            kMessages);
  EXPECT_EQ(*test::Must(db->QueryRow<std::string>(
                {},
                "SELECT m.platform_message_id FROM gateway_remotes r JOIN gateway_messages m "
                "ON m.id = r.last_message_id")),
            "M" + std::to_string(kMessages - 1));
}

}  // namespace
}  // namespace ostrel::gateway
