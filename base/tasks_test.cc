/*
 * Checks contexts, task groups, worker pools and queues with real threads. Waits that must be cut
 * short are an hour long or have no end of their own, so a missed cancellation shows as a hang.
 */
#include "base/tasks.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/sync.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"

namespace ostrel {
namespace {

using test::FailsWith;

TEST(ContextTest, EndsWithItsParentOrItsDeadline) {
  CancelScope parent;
  const CancelScope child(parent.context());
  // The nearer deadline holds, even when a later one is set on top of it.
  EXPECT_TRUE(
      FailsWith(child.context().WithTimeout(1ms).WithTimeout(1h).Sleep(1h), kErrDeadlineExceeded));
  // Adding the largest duration to the present time would overflow, so it has to be handled as a
  // very distant deadline.
  EXPECT_OK(child.context().WithTimeout(Duration::max()).Sleep(1ms));

  parent.Cancel();
  EXPECT_TRUE(FailsWith(child.context().Sleep(1h), kErrCanceled));
  EXPECT_OK(child.context().WithoutCancel().Check());
}

TEST(TaskGroupTest, StopEndsEveryKindOfWaitAndSurvivesAnException) {
  const test::LogCapture log;
  Queue<int> empty;
  OneShot<int> unset;
  CancellableMutex mutex;
  ASSERT_OK_AND_ASSIGN(const auto held, mutex.Lock({}));
  std::atomic<int> cancelled = 0;

  TaskGroup group;
  // Each of the first three tasks adds 1 when its wait fails, which makes the 3 expected below.
  group.Spawn("pop", [&](const Context& ctx) { cancelled += !empty.Pop(ctx); });
  group.Spawn("wait", [&](const Context& ctx) { cancelled += !unset.Wait(ctx); });
  group.Spawn("lock", [&](const Context& ctx) { cancelled += !mutex.Lock(ctx); });
  group.Spawn("thrower", [](const Context&) { throw std::runtime_error("boom"); });
  group.Stop();

  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(log.Contains("task=thrower error=boom"));
  EXPECT_FALSE(group.Spawn("late", [](const Context&) {}));
}

TEST(WorkerPoolTest, OneWorkerKeepsTheOrder) {
  std::vector<int> order;
  // The queue holds 4, so most of the 500 submissions depend on the worker making room.
  WorkerPool pool({}, "serial", 1, 4);
  for (int i = 0; i < 500; ++i) {
    ASSERT_OK(pool.SubmitWaiting({}, [&order, i](const Context&) { order.push_back(i); }));
  }
  // Once the pool is idle no task touches the vector, so it can be read without a lock.
  ASSERT_OK(pool.WaitIdle({}));
  EXPECT_EQ(order.size(), 500U);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST(WorkerPoolTest, BoundsWorkersAndQueueAndDropsTheRestOnStop) {
  std::atomic<int> started = 0;
  const auto block = [&](const Context& ctx) {
    ++started;
    (void)ctx.Sleep(1h);
  };
  WorkerPool pool({}, "pool", 2, 2);
  ASSERT_TRUE(pool.Submit(block) && pool.Submit(block));
  // Both tasks must have left the queue first, or the next two could find it full. Then 2 run, 2
  // wait and a fifth is refused.
  ASSERT_TRUE(test::Eventually([&] { return started == 2; }));
  EXPECT_TRUE(pool.Submit(block) && pool.Submit(block));
  EXPECT_FALSE(pool.Submit(block));

  pool.Stop();
  // Still 2: the queued tasks were never started.
  EXPECT_EQ(started, 2);
}

TEST(QueueTest, DrainsAfterClose) {
  Queue<int> queue(1);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.TryPush(2));
  queue.Close();
  EXPECT_EQ(queue.Pop({}).value(), 1);
  EXPECT_TRUE(FailsWith(queue.Pop({}), kErrQueueClosed));
}

}  // namespace
}  // namespace ostrel
