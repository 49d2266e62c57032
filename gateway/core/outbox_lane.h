#pragma once

// What the two consumers of the shared outbox have in common: rows of one lane are claimed in
// batches under a lease, marked processed, or counted as failed and dead-lettered at the fifth
// failure; and the loop that drains a lane and waits between batches.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "base/tasks.h"
#include "base/time.h"
#include "gateway/core/polling.h"

namespace ostrel::gateway {

struct OutboxRow {
  std::string id;
  std::string name;
  std::string owner_id;  // empty when NULL
  std::string payload;
  std::int64_t attempts = 0;
};

class OutboxLane {
 public:
  static constexpr int kBatchSize = 50;
  static constexpr std::int64_t kLeaseMillis = 30'000;
  static constexpr std::int64_t kMaxAttempts = 5;

  // `log_prefix` begins each log message, as in "sqlite outbox dispatcher".
  OutboxLane(sql::Pool& db, std::string source, const Clock& clock, std::string log_prefix)
      : db_(db), source_(std::move(source)), clock_(clock), log_prefix_(std::move(log_prefix)) {}

  // Leases up to kBatchSize due rows (not processed, lease absent or over), oldest first and in
  // the order they were written, and returns them in that order. With `names`, only rows of those
  // names. Nothing stays claimed when it fails.
  Result<std::vector<OutboxRow>> Claim(const Context& ctx, std::span<const std::string> names = {});
  // Failures of these two are logged; the row then comes again after its lease.
  void MarkProcessed(const Context& ctx, const OutboxRow& row);
  void RecordFailure(const Context& ctx, const OutboxRow& row, const Error& cause);

  // Dispatches claimed rows one after another and keeps their books: processed, or a failure
  // counted. Once `ctx` ends (a stop), the rows not yet begun are given back, and so is the row in
  // hand if its dispatch failed, since the stop rather than the row made it fail: none of them
  // waits for its lease or counts an attempt. The books are written even after `ctx` has ended.
  using Dispatch = std::function<Result<void>(const Context& ctx, const OutboxRow& row)>;
  void Process(const Context& ctx, const std::vector<OutboxRow>& rows, const Dispatch& dispatch);

  // Gives back every claim on the lane: for a consumer that knows itself the lane's only one, at
  // its start, so that what an earlier run of it held when it died is due at once rather than
  // when its lease ends. Gives how many rows it took back.
  Result<std::int64_t> TakeBackClaims(const Context& ctx);

  const std::string& source() const { return source_; }

 private:
  void GiveBack(const Context& ctx, std::span<const OutboxRow> rows);

  sql::Pool& db_;
  const std::string source_;
  const Clock& clock_;
  const std::string log_prefix_;
};

// Runs `drain` on a thread of its own, again at once after a full batch, else after a wait on
// `notify`, until Stop. Drain errors are logged under `log_prefix`.
class OutboxLoop {
 public:
  using Drain = std::function<Result<int>(const Context& ctx)>;

  OutboxLoop(std::string log_prefix, std::string source, NotifyStrategy& notify, Drain drain);
  ~OutboxLoop() { Stop(); }

  // Does nothing when the loop runs. The loop's context is its own, not `ctx`.
  void Start();
  // Ends the loop, waits for it, and closes the strategy. Does nothing when it does not run.
  void Stop();

 private:
  void Run(const Context& ctx);

  const std::string log_prefix_;
  const std::string source_;
  NotifyStrategy& notify_;
  const Drain drain_;
  std::mutex mutex_;
  std::unique_ptr<TaskGroup> task_;  // guarded by mutex_
};

}  // namespace ostrel::gateway
