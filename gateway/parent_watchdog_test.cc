/*
 * Tests the reading of the declared supervisor through IsOrphaned, then the watchdog's hook inside
 * a real Lifecycle. The parent comes from a lambda given as current_parent, so no process has to
 * end for a test, and intervals of a few milliseconds keep the waits short. The callback runs in
 * the watch's task, apart from the test, hence the atomic counters and the use of Eventually.
 */
#include "gateway/parent_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

TEST(ParentWatchdogTest, KnowsWhenItsSupervisorIsGone) {
  struct Case {
    std::string declared;
    pid_t parent;
    bool orphaned;
  };
  // The two plain "42" cases differ only in the parent: 42 matches, 1 does not. A text that names
  // no supervisor gives false even with 1 as the parent.
  const Case cases[] = {
      {"", 1, false},
      {"abc", 1, false},
      {"0", 1, false},
      {"-7", 1, false},
      {"42", 42, false},
      {"+42", 42, false},
      {"42", 1, true},
      {"99999999999", 1, true},
      // Too large for 64 bits, yet a positive number all the same; negative stays none.
      {"12345678901234567890", 1, true},
      {"+99999999999999999999999", 1, true},
      {"-12345678901234567890", 1, false},
      {"00000000000000000000000", 1, false},
      {"1234567890123456789x", 1, false},
      {"+", 1, false},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(IsOrphaned(each.declared, each.parent), each.orphaned) << each.declared;
  }
}

TEST(ParentWatchdogTest, ArmsOnlyForASupervisor) {
  test::LogCapture log;
  Lifecycle lifecycle;
  for (const std::string declared : {"", "abc", "0", "-7", "-12345678901234567890"}) {
    StartParentWatchdog(lifecycle, declared, [] {});
  }
  // None of the five texts appended a hook, so there is nothing that a start could arm.
  EXPECT_EQ(lifecycle.size(), 0u);
  EXPECT_FALSE(log.Contains("parent watchdog armed"));
  // However large, a positive number names a supervisor, which the gateway then has not.
  StartParentWatchdog(lifecycle, "99999999999", [] {});
  EXPECT_EQ(lifecycle.size(), 1u);

  // Beyond 64 bits too: armed, and acting at its first look.
  std::atomic<int> requests = 0;
  Lifecycle huge;
  StartParentWatchdog(huge, "12345678901234567890", [&] { ++requests; },
                      {.interval = 1ms, .current_parent = [] { return 42; }});
  // The text reads as the largest 64-bit number, which is not 42, so the first look, after 1 ms,
  // calls the callback although the parent did not change.
  ASSERT_OK(huge.Start({}));
  EXPECT_TRUE(test::Eventually([&] { return requests == 1; }));
  ASSERT_OK(huge.Stop({}));
  EXPECT_TRUE(log.Contains("parent watchdog armed supervisor=12345678901234567890"));
}

TEST(ParentWatchdogTest, AsksOnceForTheShutdownWhenTheParentChanges) {
  test::LogCapture log;
  std::atomic<pid_t> parent = 42;
  std::atomic<int> requests = 0;
  Lifecycle lifecycle;
  StartParentWatchdog(lifecycle, "42", [&] { ++requests; },
                      {.interval = 5ms, .current_parent = [&] { return parent.load(); }});
  ASSERT_OK(lifecycle.Start({}));
  EXPECT_TRUE(log.Contains("parent watchdog armed supervisor=42 interval=5ms"));
  // From here on a look finds 1 where 42 was declared.
  parent = 1;
  EXPECT_TRUE(test::Eventually([&] { return requests == 1; }));
  EXPECT_TRUE(
      log.Contains("supervisor is gone — shutting down so no port is left held "
                   "supervisor=42 reparentedTo=1"));
  ASSERT_OK(lifecycle.Stop({}));
  // Read after Stop has joined the watch, so the count is final: a second call would show here.
  EXPECT_EQ(requests, 1);
}

TEST(ParentWatchdogTest, StopsWatchingWhenStopped) {
  std::atomic<int> requests = 0;
  Lifecycle lifecycle;
  // The parent stays the declared one, so neither the looks nor the stop itself may call the
  // callback.
  StartParentWatchdog(lifecycle, "42", [&] { ++requests; },
                      {.interval = 1ms, .current_parent = [] { return 42; }});
  ASSERT_OK(lifecycle.Start({}));
  ASSERT_OK(lifecycle.Stop({}));
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace ostrel::gateway
