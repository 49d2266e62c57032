/*
 * Runs tasks on threads owned by a group, and builds a bounded worker pool on top of it. A thread
 * cannot join itself, so an ending task moves its own handle from the running list to the finished
 * one, and a later Spawn or Join joins it outside the lock. Pool workers are tasks of such a group
 * that loop over one queue, so cancelling the group's context also stops the pool.
 */
#include "base/tasks.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/log.h"

namespace ostrel {
namespace {

// How long a pool's thread waits for more work before it ends.
constexpr Duration kWorkerLinger = 2s;

// Takes the task by value, so that what it captured is released before its end is announced.
void Run(const std::string& name, Task task, const Context& ctx) {
  // An exception that left a thread's function would terminate the process.
  if (auto ran = CatchExceptions([&] { task(ctx); }); !ran) {
    Log().Error("task failed", {{"task", name}, {"error", ran.error()}});
  }
}

void JoinAll(std::list<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

Result<void> CatchExceptions(const std::function<void()>& work) {
  try {
    work();
    return {};
  } catch (const std::exception& exception) {
    return Fail("{}", exception.what());
  } catch (...) {
    return Fail("unknown exception");
  }
}

TaskGroup::TaskGroup(const Context& parent) : scope_(parent.WithTransaction(nullptr)) {}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Spawn(std::string name, Task task) {
  std::unique_lock lock(mutex_);
  if (context().Done()) return false;

  // The node must exist before the thread, which later moves it by this iterator. List iterators
  // stay valid while other nodes come and go.
  const auto self = running_.emplace(running_.end());
  try {
    *self = std::thread([this, self, name, task = std::move(task)]() mutable {
      Run(name, std::move(task), context());
      // Spawn still holds the lock while it assigns the handle, so even a task that ends at once
      // moves a complete node.
      const std::lock_guard finishing(mutex_);
      finished_.splice(finished_.end(), running_, self);
      changed_.notify_all();
    });
  } catch (const std::system_error& error) {
    // The node holds no thread, so nothing would ever move it and Join would wait for it forever.
    running_.erase(self);
    Log().Error("cannot start a thread", {{"task", name}, {"error", error.what()}});
    return false;
  }

  // Joining here keeps ended threads from piling up in a group that spawns but is never joined.
  std::list<std::thread> finished = std::exchange(finished_, {});
  lock.unlock();
  JoinAll(finished);
  return true;
}

void TaskGroup::Join() { (void)Join(Context()); }

Result<void> TaskGroup::Join(const Context& ctx) {
  const auto is_caller = [](const std::thread& thread) {
    return thread.get_id() == std::this_thread::get_id();
  };
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] { return std::ranges::all_of(running_, is_caller); }));

  std::list<std::thread> finished = std::exchange(finished_, {});
  lock.unlock();
  JoinAll(finished);
  return {};
}

void TaskGroup::Stop() {
  Cancel();
  Join();
}

WorkerPool::WorkerPool(const Context& parent, std::string name, std::size_t max_workers,
                       std::size_t max_queued)
    : name_(std::move(name)),
      max_workers_(max_workers),
      max_queued_(max_queued),
      workers_(parent) {}

bool WorkerPool::Submit(Task task) {
  const std::lock_guard lock(mutex_);
  return queue_.size() < max_queued_ && Enqueue(task);
}

Result<void> WorkerPool::SubmitWaiting(const Context& ctx, Task task) {
  // A cancelled pool may never make room, so its own end must stop the wait too.
  const CancelScope either(ctx, context().stop_token());
  std::unique_lock lock(mutex_);
  TRY(either.context().Wait(progressed_, lock, [&] { return queue_.size() < max_queued_; }));
  if (!Enqueue(task)) return Fail(kErrCanceled);
  return {};
}

Result<void> WorkerPool::WaitIdle(const Context& ctx) {
  const CancelScope either(ctx, context().stop_token());
  std::unique_lock lock(mutex_);
  return either.context().Wait(progressed_, lock,
                               [&] { return queue_.empty() && busy_count_ == 0; });
}

bool WorkerPool::Enqueue(Task& task) {
  if (context().Done()) return false;

  // Queued tasks already have a claim on the idle workers. With 2 workers, 1 busy and 1 task
  // queued, the idle one is spoken for, so a third thread starts if the limit allows.
  const std::size_t idle_count = worker_count_ - busy_count_;
  if (queue_.size() >= idle_count && worker_count_ < max_workers_ &&
      workers_.Spawn(name_, [this](const Context& ctx) { Work(ctx); })) {
    ++worker_count_;
  }
  // If no thread could be started, an existing worker will still reach the task; with none it
  // would stay queued forever.
  if (worker_count_ == 0) return false;

  queue_.push_back(std::move(task));
  work_arrived_.notify_one();
  return true;
}

void WorkerPool::Work(const Context& ctx) {
  const auto has_work = [&] { return !queue_.empty(); };
  std::unique_lock lock(mutex_);
  // Work that is already queued satisfies the wait even after cancellation, so Done is checked to
  // leave it unstarted.
  while (ctx.WithTimeout(kWorkerLinger).Wait(work_arrived_, lock, has_work) && !ctx.Done()) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_count_;
    progressed_.notify_all();

    lock.unlock();
    Run(name_, std::move(task), ctx);
    lock.lock();

    --busy_count_;
    progressed_.notify_all();
  }
  // Still under the lock, so Enqueue never counts on a worker that has decided to end.
  --worker_count_;
}

}  // namespace ostrel
