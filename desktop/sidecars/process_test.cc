#include "desktop/sidecars/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "desktop/sidecars/child_registry.h"
#include "desktop/sidecars/test_doubles.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace ostrel::sidecars {
namespace {

std::string ReadAll(UniqueFd& pipe) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t size = ::read(pipe.get(), buffer, sizeof buffer);
    if (size > 0) {
      text.append(buffer, size);
    } else if (size == 0 || errno != EINTR) {
      return text;
    }
  }
}

// A started fake sidecar whose end is collected by a thread of its own, as the shell does.
struct RunningFake {
  explicit RunningFake(const std::filesystem::path& program)
      : started(test::Must(ChildProcess::Spawn({.program = program}))),
        pid(started.child->pid()),
        collector([reaper = started.reaper] { reaper->WaitAndCollect(); }) {}

  ChildProcess::Started started;
  std::uint32_t pid;
  std::jthread collector;
};

TEST(ProcessTest, SpawnsWithACleanSlate) {
#if defined(__linux__)
  // What the shell blocks, ignores or leaves open must not reach the child.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  const auto previous = std::signal(SIGUSR2, SIG_IGN);
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const test::TempDir folder;

  ASSERT_OK_AND_ASSIGN(
      ChildProcess::Started started,
      ChildProcess::Spawn({.program = "/bin/sh",
                           .arguments = {"-c",
                                         "grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                                         "ls /proc/self/fd | tr '\\n' ' '; echo; pwd; "
                                         "echo \"$OSTREL_ADDED $HOME\""},
                           .env = {{"OSTREL_ADDED", "added"}, {"HOME", "/replaced"}},
                           .cwd = folder.path()}));
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  std::signal(SIGUSR2, previous);
  ::close(leaked[0]);
  ::close(leaked[1]);

  // Signals 32 and up are the C library's own, which it sets as it needs.
  const std::string output = ReadAll(started.stdout_pipe);
  const std::vector<std::string_view> lines = Split(output, '\n');
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  EXPECT_TRUE(lines[1].starts_with("SigIgn:\t") &&
              (std::stoull(std::string(lines[1].substr(8)), nullptr, 16) & 0x7fffffff) == 0)
      << lines[1];
  EXPECT_EQ(lines[2], "0 1 2 3 ");
  EXPECT_EQ(lines[3], std::filesystem::canonical(folder.path()).native());
  EXPECT_EQ(lines[4], "added /replaced");
  const ExitStatus status = started.reaper->WaitAndCollect();
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(started.child->IsAlive());
  EXPECT_FALSE(started.reaper->Signal(SIGTERM));  // its pid may be someone else's by now
#endif
}

TEST(ProcessTest, ReportsHowAChildEnded) {
  ASSERT_OK_AND_ASSIGN(
      auto killed, ChildProcess::Spawn({.program = "/bin/sh", .arguments = {"-c", "kill -9 $$"}}));
  EXPECT_EQ(killed.reaper->WaitAndCollect().signal, SIGKILL);
}

// One error number comes back for every step of a spawn; the error names what is wrong.
TEST(ProcessTest, NamesWhatCannotBeStarted) {
  const test::TempDir folder;
  const std::filesystem::path file = folder / "file";
  ASSERT_OK(WriteFile(file, ""));
  const std::filesystem::path missing = folder / "missing";
  const struct {
    std::filesystem::path program;
    std::optional<std::filesystem::path> cwd;
    std::string error;
  } cases[] = {
      {missing, std::nullopt, missing.native() + ": No such file or directory"},
      {missing, folder.path(), missing.native() + ": No such file or directory"},
      {"/bin/sh", missing, "working directory " + missing.native() + ": No such file or directory"},
      {"/bin/sh", file, "working directory " + file.native() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    const auto started = ChildProcess::Spawn({.program = c.program, .cwd = c.cwd});
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().text(), c.error);
  }
}

TEST(ProcessTest, ForcesOnlyWhatOutlastsTheGrace) {
  const test::TempDir folder;
  const std::string ready = folder / "ready";
  RunningFake meek(test::InstallFakeSidecar(folder.path(), "meek", "no_listen\n"));
  RunningFake stubborn(test::InstallFakeSidecar(folder.path(), "stubborn",
                                                "no_listen\nignore_sigterm\nenv_file " + ready));
  // It writes the file once it ignores SIGTERM.
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(ready); }));

  std::vector<std::unique_ptr<Supervised>> children;
  children.push_back(std::move(meek.started.child));
  children.push_back(std::move(stubborn.started.child));
  EXPECT_EQ(TerminateThenForce(std::move(children), 200ms, 5ms),
            std::vector<std::uint32_t>{stubborn.pid});
  stubborn.collector.join();
  EXPECT_TRUE(stubborn.started.reaper->collected());
}

// A process that never ends of its own accord, and tells what was done to it.
struct Immortal final : Supervised {
  explicit Immortal(std::atomic<int>& kills) : kills(kills) {}
  std::uint32_t pid() const override { return 7; }
  void Terminate() override {}
  bool IsAlive() override { return true; }
  void ForceKill() override { ++kills; }
  std::atomic<int>& kills;
};

struct Departed final : Supervised {
  std::uint32_t pid() const override { return 8; }
  void Terminate() override {}
  bool IsAlive() override { return false; }
  void ForceKill() override {}
};

TEST(ChildRegistryTest, TakesAllDownOnceAndThenNothingMore) {
  std::vector<std::string> lines;
  std::mutex mutex;
  ChildRegistry registry(30ms, 1ms, [&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::atomic<int> kills = 0;
  ASSERT_OK(registry.Launch(
      [&] { return Result<std::unique_ptr<Supervised>>(std::make_unique<Immortal>(kills)); }));
  ASSERT_OK(registry.Launch(
      [] { return Result<std::unique_ptr<Supervised>>(std::make_unique<Departed>()); }));

  // A second caller returns only once the first has sent its SIGKILL.
  std::jthread first([&] { registry.KillAll(); });
  ASSERT_TRUE(test::Eventually([&] { return registry.shutting_down(); }));
  registry.KillAll();
  EXPECT_EQ(kills, 1);
  first.join();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "ostrel-shell: shutting down — SIGTERM to 2 sidecar process(es)",
                "ostrel-shell: sidecar pid 7 ignored SIGTERM within the grace — SIGKILLed"}));

  bool spawned = false;
  EXPECT_TRUE(ostrel::test::FailsWith(registry.Launch([&] {
    spawned = true;
    return Result<std::unique_ptr<Supervised>>(std::make_unique<Departed>());
  }),
                                      kErrShuttingDown));
  EXPECT_FALSE(spawned);
  EXPECT_EQ(lines.size(), 2u);
}

// Counts the liveness tests of a child that has already ended.
struct CountedDeparture final : Supervised {
  explicit CountedDeparture(std::atomic<int>& looks) : looks(looks) {}
  std::uint32_t pid() const override { return 9; }
  void Terminate() override {}
  bool IsAlive() override {
    ++looks;
    return false;
  }
  void ForceKill() override {}
  std::atomic<int>& looks;
};

TEST(ChildRegistryTest, SaysNothingWhenItHoldsNothing) {
  // A grace and a liveness step of an hour: a wait of either would hold this test until its
  // time-out, so passing shows that neither call waits at all.
  constexpr Duration kHour = std::chrono::hours(1);
  std::vector<std::string> lines;
  ChildRegistry registry(kHour, kHour, [&](std::string_view line) { lines.emplace_back(line); });
  registry.KillAll();
  registry.KillAll();
  EXPECT_TRUE(lines.empty());

  std::atomic<int> looks = 0;
  ChildRegistry departed(kHour, kHour, [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_OK(departed.Launch([&] {
    return Result<std::unique_ptr<Supervised>>(std::make_unique<CountedDeparture>(looks));
  }));
  departed.KillAll();  // returns after the first look
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "ostrel-shell: shutting down — SIGTERM to 1 sidecar process(es)"});
}

}  // namespace
}  // namespace ostrel::sidecars
