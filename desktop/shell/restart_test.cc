/*
 * Exercises the two preparations for an exec on real descriptors and real child processes, without
 * performing the exec itself. One test checks which descriptors are marked to close, the other
 * that leftover children are ended and collected.
 */
#include "desktop/shell/restart.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Needs an open descriptor: for a closed one fcntl returns -1, which has the flag's bit set and so
// reads as true.
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(RestartTest, KeepsForTheNextImageOnlyWhatTheLauncherGave) {
  const int given = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(given, 0);
  // Same file as the first, so only the number tells the two apart until dup2 points this one at
  // the pipe.
  const int reused = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(reused, 0);
  const LaunchDescriptors launch = LaunchDescriptors::Now();

  int opened[2];
  ASSERT_EQ(::pipe(opened), 0);
  // The launcher's number, now for a file of the shell's own.
  ASSERT_EQ(::dup2(opened[0], reused), reused);
  EXPECT_THAT(launch.Others(), UnorderedElementsAre(opened[0], opened[1], reused));

  launch.CloseOthersOnExec();
  EXPECT_TRUE(CloseOnExec(opened[0]) && CloseOnExec(opened[1]) && CloseOnExec(reused));
  EXPECT_FALSE(CloseOnExec(given));
  for (const int fd : {given, reused, opened[0], opened[1]}) ::close(fd);
}

// A child that is alive until it is killed: one that ignores SIGTERM when `stubborn`.
pid_t StartChild(bool stubborn) {
  // The child writes one byte once its signal handling is settled, and the parent blocks on it.
  // Otherwise SIGTERM could arrive before SIG_IGN is in place and end the stubborn child too
  // early.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stubborn) std::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "", 1);
    while (true) ::pause();
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

TEST(RestartTest, EndsAndCollectsEveryChildLeft) {
  const pid_t meek = StartChild(false);
  const pid_t stubborn = StartChild(true);
  ASSERT_GT(meek, 0);
  ASSERT_GT(stubborn, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EndLeftChildren(200ms, 5ms),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(stubborn)});
  // The stubborn child outlasts SIGTERM, so the full grace must pass before SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Collected, not left as ended children for the next image.
  for (const pid_t child : {meek, stubborn}) {
    // An ended but uncollected child would give its pid here, a running one 0.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_EQ(EndLeftChildren(200ms, 5ms), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace ostrel::desktop
