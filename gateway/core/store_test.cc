#include "gateway/core/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "gateway/core/migrations.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

std::int64_t Count(sql::Pool& db, std::string_view query) {
  return *Must(db.QueryRow<std::int64_t>({}, query));
}

class StoreTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_ / "a?b#c"; }
  std::string LockPath() const { return DataDir() + "/ostrel.db.lock"; }

  test::TempDir dir_;
};

TEST_F(StoreTest, AFreshDirectoryGetsTheWholeSchemaAndASecondStartWritesNothing) {
  std::int64_t applied_at_sum = 0;
  std::int64_t schema_version = 0;
  {
    ASSERT_OK_AND_ASSIGN(auto store, NewSqliteStore({}, DataDir()));
    EXPECT_EQ(store->Path(), DataDir() + "/ostrel.db");
    sql::Pool& db = store->DB();
    EXPECT_EQ(Count(db, "SELECT count(*) FROM _sqlite_migrations"), 20);
    EXPECT_EQ(Count(db,
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                    "AND name NOT LIKE 'sqlite_%' AND name != '_sqlite_migrations'"),
              28);
    EXPECT_EQ(Count(db,
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'index' "
                    "AND name NOT LIKE 'sqlite_autoindex_%'"),
              48);
    EXPECT_EQ(*Must(db.QueryRow<std::string>({}, "PRAGMA journal_mode")), "wal");
    EXPECT_EQ(ReadLockPid(LockPath()), getpid());
    struct stat info{};
    ASSERT_EQ(stat(store->Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    applied_at_sum = Count(db, "SELECT sum(applied_at) FROM _sqlite_migrations");
    schema_version = Count(db, "PRAGMA schema_version");
  }
  EXPECT_FALSE(std::filesystem::exists(LockPath()));

  ASSERT_OK_AND_ASSIGN(auto again, NewSqliteStore({}, DataDir()));
  EXPECT_EQ(Count(again->DB(), "SELECT sum(applied_at) FROM _sqlite_migrations"), applied_at_sum);
  EXPECT_EQ(Count(again->DB(), "PRAGMA schema_version"), schema_version);
}

TEST_F(StoreTest, ADatabaseStoppedHalfwayCatchesUpWithItsRows) {
  const std::string path = dir_ / "half.db";
  const auto files = MigrationFiles();
  ASSERT_EQ(files.size(), 20u);
  ASSERT_OK(ApplyMigrations({}, path, files.first(11)));  // up to 0010
  auto db = Must(sql::Pool::Open({}, {{.path = path}}));
  ASSERT_OK(db->Exec({},
                     "INSERT INTO thread_loops (id, owner_id, thread_id, prompt, time_of_day, "
                     "weekdays, timezone, created_at, updated_at) "
                     "VALUES ('l', 'o', 't', 'p', '09:00', 'MON', 'UTC', 1, 1)"));
  ASSERT_OK(
      db->Exec({},
               "INSERT INTO thread_threads (id, owner_id, channel_id, "
               "contact_external_id, contact_display_name, contact_kind, workspace_id, "
               "providers, participants, buffer_size, status, created_at, updated_at) "
               "VALUES ('t', 'o', 'c', 'x', 'X', 'USER', 'w', '[]', '[]', '25', 'IDLE', 1, 1)"));
  ASSERT_OK(db->Exec({},
                     "INSERT INTO gateway_channels (id, owner_id, platform, name, owner_remote_id, "
                     "credentials, status, created_at, updated_at) "
                     "VALUES ('c', 'o', 'WHATSAPP', 'phone', '1@s.whatsapp.net', '{}', "
                     "'CONNECTED', 1, 1)"));
  // Two messages: one the daemon was told of (twice, in the days before it was told once), one
  // that only the history wrote; and an outbox row that is no JSON.
  for (const std::string_view id : {"TOLD", "HISTORY"}) {
    ASSERT_OK(db->Exec({},
                       "INSERT INTO gateway_messages (id, channel_id, remote_id, "
                       "platform_message_id, direction, platform, sender_remote_id, content, "
                       "occurred_at, observed_at) "
                       "VALUES (?1, 'c', 'r', ?1, 'RECEIVED', 'WHATSAPP', 'r', '', 1, 1)",
                       std::string(id)));
  }
  const auto told = [&](std::string_view id, std::string_view payload, std::int64_t at) {
    return db->Exec({},
                    "INSERT INTO shared_outbox (id, name, payload, source, created_at) "
                    "VALUES (?1, 'integration.channel_message.received', ?2, 'integration', ?3)",
                    std::string(id), std::string(payload), at);
  };
  ASSERT_OK(told("e1", R"({"payload":{"channelId":"c","messageId":"TOLD"}})", 7));
  ASSERT_OK(told("e2", R"({"payload":{"channelId":"c","messageId":"TOLD"}})", 9));
  ASSERT_OK(told("e3", "not json", 8));

  ASSERT_OK(ApplyMigrations({}, path));
  // A message told before is not told again; one that only the history wrote is told when it
  // arrives live.
  EXPECT_EQ(Must(db->Query<std::string, std::optional<std::int64_t>>(
                {}, "SELECT id, announced_at FROM gateway_messages ORDER BY id")),
            (std::vector<std::tuple<std::string, std::optional<std::int64_t>>>{
                {"HISTORY", std::nullopt}, {"TOLD", 7}}));
  ASSERT_OK_AND_ASSIGN(auto loop, (db->QueryRow<std::string, std::optional<std::int64_t>>(
                                      {}, "SELECT kind, every_minutes FROM thread_loops")));
  EXPECT_EQ(*loop, std::make_tuple("DAILY", std::nullopt));
  EXPECT_EQ(**db->QueryRow<std::string>({}, "SELECT model_by_provider FROM thread_threads"), "{}");
  // A channel stored before devices were recorded says so: it has no device, not an empty one.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM gateway_channels WHERE device_jid IS NULL"), 1);
  // Nor does it know when its status came about: no event is judged out of date by it.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM gateway_channels WHERE status_at IS NULL"), 1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM _sqlite_migrations"), 20);
}

TEST_F(StoreTest, AFailingStatementLeavesNoTraceOfItsFile) {
  const std::string path = dir_ / "bad.db";
  const EmbeddedFile files[] = {
      {"migrations/0000_a.sql", "CREATE TABLE a (x);\n--> statement-breakpoint\n\n"},
      {"migrations/0001_b.sql",
       "CREATE TABLE b (x);\n--> statement-breakpoint\nINSERT INTO missing VALUES (1);"},
      {"migrations/nested/0002_c.sql", "not sql"},
      {"migrations/README", "not sql"},
  };
  const Result<void> result = ApplyMigrations({}, path, files);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().text().starts_with("sqlite store: apply migration \"0001_b.sql\" statement "
                                        "\"INSERT INTO missing VALUES (1);\": "))
      << result.error().text();
  auto db = Must(sql::Pool::Open({}, {{.path = path}}));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM sqlite_schema WHERE name = 'b'"), 0);
  EXPECT_EQ(Must(db->Query<std::string>({}, "SELECT name FROM _sqlite_migrations")),
            std::vector<std::string>{"0000_a.sql"});
}

TEST_F(StoreTest, AFailedStartLeavesNoLockBehind) {
  std::filesystem::create_directories(DataDir());
  ASSERT_OK(WriteFile(DataDir() + "/ostrel.db", "this is not a database, but long enough to tell"));
  EXPECT_FALSE(NewSqliteStore({}, DataDir()).has_value());
  EXPECT_FALSE(std::filesystem::exists(LockPath()));
}

// Whether a lock is held is told by the advisory lock its holder keeps on it, not by the process
// it names: a killed gateway's file names a process that may be alive by the next start, with its
// identifier taken by another program.
TEST_F(StoreTest, StaleLocksAreTakenOverAndHeldOnesAreNot) {
  std::filesystem::create_directories(DataDir());
  const std::string alive_elsewhere = fmt::format("{}", getppid());
  for (const std::string& stale :
       std::vector<std::string>{"999999999", "", "nonsense", "99999999999", "1", alive_elsewhere}) {
    ASSERT_OK(WriteFile(LockPath(), stale));
    ASSERT_OK_AND_ASSIGN(auto lock, AcquireDataDirLock(LockPath()));
    EXPECT_EQ(ReadLockPid(LockPath()), getpid()) << stale;
  }

  // Another process holds it: refused with the identifier it names, and left as it is.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = AcquireDataDirLock(LockPath());
    char byte = lock ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 1);
  const auto held = AcquireDataDirLock(LockPath());
  ASSERT_FALSE(held.has_value());
  ASSERT_TRUE(held.error().Is(kErrDataDirLocked)) << held.error().text();
  EXPECT_EQ(held.error().As<DataDirLockedError>()->held_by_pid, holder);
  EXPECT_TRUE(held.error().text().contains(fmt::format("(pid {})", holder)));
  // Killed without a chance to remove its file: the file stays, and the next one takes it.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(ReadLockPid(LockPath()), holder);
  {
    ASSERT_OK_AND_ASSIGN(auto lock, AcquireDataDirLock(LockPath()));
    EXPECT_EQ(ReadLockPid(LockPath()), getpid());
  }
  EXPECT_FALSE(std::filesystem::exists(LockPath()));

  // Release leaves a file that it does not hold.
  ASSERT_OK(WriteFile(LockPath(), "1"));
  DataDirLock("/nonexistent/ignored", UniqueFd()).Release();
  {
    DataDirLock not_ours(LockPath(), UniqueFd());
  }
  EXPECT_EQ(ReadLockPid(LockPath()), 1);

  // A store of this process holds it: a second one on the same directory leaves it to the first.
  ASSERT_OK_AND_ASSIGN(auto first, NewSqliteStore({}, DataDir()));
  {
    ASSERT_OK_AND_ASSIGN(auto second, AcquireDataDirLock(LockPath()));
  }
  EXPECT_EQ(ReadLockPid(LockPath()), getpid());
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(LockPath()));
}

TEST_F(StoreTest, OfSeveralProcessesRacingForAStaleLockOneWins) {
  std::filesystem::create_directories(DataDir());
  for (int round = 0; round < 5; ++round) {
    ASSERT_OK(WriteFile(LockPath(), "999999999"));
    std::vector<pid_t> children;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    for (int i = 0; i < 8; ++i) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char go;
        close(pipe_fds[1]);
        (void)!read(pipe_fds[0], &go, 1);  // all start together when the pipe closes
        auto lock = AcquireDataDirLock(LockPath());
        const int status = lock ? 0 : lock.error().Is(kErrDataDirLocked) ? 1 : 2;
        if (lock) {
          usleep(200'000);  // hold it while the others look
          (*lock)->Release();
        }
        _exit(status);
      }
      children.push_back(child);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    int winners = 0;
    int refused = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      winners += WEXITSTATUS(status) == 0;
      refused += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(refused, 7) << "round " << round;
  }
}

TEST(ResolveDataDir, FollowsTheSetting) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*ResolveDataDir(""), "/xdg/ostrel");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*ResolveDataDir(""), "/home/someone/.config/ostrel");
  EXPECT_EQ(*ResolveDataDir("~"), "/home/someone");
  EXPECT_EQ(*ResolveDataDir("~/data//x/../y"), "/home/someone/data/y");
  EXPECT_EQ(*ResolveDataDir("~data"), "/home/someone/data");
  EXPECT_EQ(*ResolveDataDir("relative/dir"),
            (std::filesystem::current_path() / "relative/dir").string());
}

}  // namespace
}  // namespace ostrel::gateway
