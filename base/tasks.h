#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace ostrel {

// Work for another thread: any callable that takes a context, even one that cannot be copied.
class Task {
 public:
  template <std::invocable<const Context&> Work>
  Task(Work work)  // Implicit, like std::function.
      : run_([shared = std::make_shared<Work>(std::move(work))](const Context& ctx) {
          (*shared)(ctx);
        }) {}

  void operator()(const Context& ctx) const { run_(ctx); }

 private:
  std::function<void(const Context&)> run_;
};

// Runs `work`, and gives an exception that escapes from it as an error with its text.
Result<void> CatchExceptions(const std::function<void()>& work);

// Owns threads. Destroying the group cancels their context and joins them, so declare it after
// everything they use, and never destroy it from one of them or under a lock that they take.
class TaskGroup {
 public:
  // The tasks' context also ends with `parent`. It does not inherit a transaction.
  explicit TaskGroup(const Context& parent = {});
  ~TaskGroup();

  // Runs `task` on a new thread; an exception from it is logged under `name`. Returns false, and
  // drops the task, if the group is cancelled or the system has no thread to give.
  bool Spawn(std::string name, Task task);

  // Ends the tasks' context for good, without waiting. Safe from a task.
  void Cancel() { scope_.Cancel(); }
  // Waits until no task runs. Called from a task, it waits for the others only.
  void Join();
  // As Join, but gives up when `ctx` ends.
  Result<void> Join(const Context& ctx);
  // Cancel, then Join.
  void Stop();

  const Context& context() const { return scope_.context(); }

 private:
  CancelScope scope_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::list<std::thread> running_;   // guarded by mutex_
  std::list<std::thread> finished_;  // guarded by mutex_; ended, but not yet joined
};

// Runs tasks on a bounded number of threads, starting them in the order submitted; with one worker
// it is a serial queue. Threads exist only while there is work. Destroy it as a TaskGroup.
class WorkerPool {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  WorkerPool(const Context& parent, std::string name, std::size_t max_workers,
             std::size_t max_queued = kUnbounded);

  // Returns false, and drops the task, if the queue is full or the pool is cancelled.
  bool Submit(Task task);
  // As Submit, but waits for room in the queue.
  Result<void> SubmitWaiting(const Context& ctx, Task task);

  // Waits until nothing is queued or running.
  Result<void> WaitIdle(const Context& ctx);

  // Cancels the running tasks; queued ones never start. Safe from a task.
  void Cancel() { workers_.Cancel(); }
  // Cancel, then wait for the running tasks.
  void Stop() { workers_.Stop(); }

  const Context& context() const { return workers_.context(); }

 private:
  bool Enqueue(Task& task);  // requires mutex_
  void Work(const Context& ctx);

  const std::string name_;
  const std::size_t max_workers_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable_any work_arrived_;
  std::condition_variable_any progressed_;
  std::deque<Task> queue_;        // guarded by mutex_
  std::size_t worker_count_ = 0;  // guarded by mutex_
  std::size_t busy_count_ = 0;    // guarded by mutex_
  TaskGroup workers_;
};

}  // namespace ostrel
