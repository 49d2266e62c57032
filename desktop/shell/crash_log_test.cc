/*
 * Checks crash logs from both ends: real crashes in child processes that go through the installed
 * hook, and direct calls to WriteCrashLog with chosen times. Both tests work in a temporary folder
 * and judge the result mainly by the file names left there.
 */
#include "desktop/shell/crash_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "testing/support/temp_dir.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::set<std::string> Logs(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(CrashHook, TwentyOneCrashesLeaveTheNewestTwenty) {
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "crashes";
  for (int i = 0; i < 21; ++i) {
    // The statement runs in a child process that dies by SIGABRT, while this process goes on with
    // the loop; the log files on disk are what the 21 children share.
    EXPECT_EXIT(
        {
          InstallCrashHook(folder);
          // Nothing catches an exception that leaves a thread.
          std::thread([i] { throw std::runtime_error("boom " + std::to_string(i)); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "ostrel-shell: uncaught exception: boom");
  }
  const std::set<std::string> logs = Logs(folder);
  ASSERT_EQ(logs.size(), 20u);
  for (const std::string& name : logs) {
    EXPECT_TRUE(name.starts_with("shell-") && name.ends_with(".log")) << name;
    // The first crash has the oldest time, so its log is the one pruned.
    EXPECT_THAT(*ReadFile((folder / name).string()), Not(HasSubstr("boom 0\n"))) << name;
  }
}

TEST(WriteCrashLog, TakesTheNextMillisecondWhenOneIsUsedAndPrunesByTime) {
  test::TempDir dir;
  const fs::path folder(dir.path());
  // The name does not fit the pattern of a log, so pruning must leave it.
  ASSERT_TRUE(WriteFile((folder / "notes.txt").string(), "kept"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteCrashLog(folder, 2000 + i, "old"));
  // The loop has used 2000 to 2019, so this write moves on to 2020.
  const auto same = WriteCrashLog(folder, 2000 + 19, "again");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->filename(), "shell-2020.log");
  // 9999 sorts before 2000 as text: the order must be by time.
  ASSERT_TRUE(WriteCrashLog(folder, 99999, "newest"));
  const std::set<std::string> logs = Logs(folder);
  EXPECT_EQ(logs.size(), 21u);  // 20 logs and the unrelated file
  // The write of 2020 made 21 logs and removed 2000; the write of 99999 removed 2001.
  EXPECT_FALSE(logs.contains("shell-2000.log"));
  EXPECT_FALSE(logs.contains("shell-2001.log"));
  EXPECT_TRUE(logs.contains("shell-99999.log"));
  EXPECT_TRUE(logs.contains("notes.txt"));
}

}  // namespace
}  // namespace ostrel::desktop
