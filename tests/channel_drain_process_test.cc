// Kills ostrel-gateway again and again while it delivers a backlog of received messages, and
// checks that nothing is lost or counted twice: each message is stored once, published at least
// once, and the chat's unread count is exact.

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
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/events.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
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

// The channel, its chat and the backlog of received messages, as a gateway left them.
void Seed(const std::string& data_dir) {
  auto store = test::Must(NewSqliteStore({}, data_dir));
  SqliteWalPollingStrategy polling(std::chrono::milliseconds(50), std::chrono::seconds(2));
  SqliteUnitOfWork uow(store->DB(), &polling);
  SqliteDomainEventRepository events(*store, uow);
  SqliteChannelRepository channels(*store, events, uow);
  entities::Channel channel = test::Must(entities::NewChannel(
      {.name = "main", .platform = "WHATSAPP", .owner_id = std::string(kOwner)}));
  channel.SetConnected("15550001111@s.whatsapp.net");
  channel.PullDomainEvents();  // the backlog is the messages alone
  test::Must(channels.Save({}, channel));
  SqliteRemoteProjectionRepository remotes(*store);
  test::Must(remotes.InsertIfNew({}, {.channel_id = channel.id.String(),
                                      .remote_id = std::string(kChat),
                                      .type = "USER",
                                      .platform = "WHATSAPP"}));
  std::vector<DomainEventPtr> backlog;
  backlog.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    backlog.push_back(ReceivedText(channel.id.UUID(), std::string(kOwner), std::string(kChat), i));
  }
  test::Must(uow.Execute({}, [&](const Context& tx) { return events.SaveAll(tx, backlog); }));
  store->Close();
}

TEST(ChannelDrainProcessTest, KilledWhileDrainingItLosesNothingAndCountsNothingTwice) {
  test::TempDir dir;
  Seed(dir.path());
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
  int kills = 0;
  while (pending() > 0) {
    const std::int64_t before = pending();
    const pid_t gateway = Spawn(env);
    // Killed as soon as it has made some progress, mid-batch more often than not.
    (void)test::Eventually([&] { return pending() < before - 200 || pending() == 0; },
                           std::chrono::seconds(30));
    ::kill(gateway, SIGKILL);
    ::waitpid(gateway, nullptr, 0);
    // The rows the dead gateway had claimed are due again once their 30-second lease is over:
    // play that time forward rather than wait it out.
    test::Must(db->Exec({},
                        "UPDATE shared_outbox SET lease_until = NULL WHERE source = 'gateway' "
                        "AND processed_at IS NULL"));
    ++kills;
    ASSERT_LT(kills, 200) << "no progress";
  }
  EXPECT_GT(kills, 3);
  EXPECT_EQ(*test::Must(db->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages")),
            kMessages);
  EXPECT_EQ(*test::Must(
                db->QueryRow<std::int64_t>({}, "SELECT unread_message_count FROM gateway_remotes")),
            kMessages);
  EXPECT_GE(*test::Must(db->QueryRow<std::int64_t>(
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
