/*
 * Moves rows of shared_outbox through their states with single SQL updates, and runs the loop that
 * keeps asking for more. A row is due while processed_at is NULL and its lease is absent or over;
 * Claim sets the lease, and Process ends with the row processed, left to its lease, dead-lettered
 * or given back. The state lives in the table, so a row whose bookkeeping fails comes again.
 * OutboxLoop knows nothing of rows: it sees only the count its drain returns.
 */
#include "gateway/core/outbox_lane.h"

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace ostrel::gateway {
namespace {

// Rows of one lane that wait, found through the index on (source, processed_at, lease_until);
// rowid breaks ties between rows written in the same millisecond, keeping them in their order.
constexpr std::string_view kClaimAll =
    "UPDATE shared_outbox SET claimed_by = ?1, lease_until = ?2 WHERE id IN ("
    "SELECT id FROM shared_outbox WHERE source = ?3 AND processed_at IS NULL "
    "AND (lease_until IS NULL OR lease_until < ?4) ORDER BY created_at, rowid LIMIT ?5)";
// Needs its own ORDER BY, as the order inside the claiming UPDATE only chooses which rows are
// taken.
constexpr std::string_view kSelectClaimed =
    "SELECT id, name, owner_id, payload, attempts FROM shared_outbox "
    "WHERE source = ?1 AND processed_at IS NULL AND claimed_by = ?2 ORDER BY created_at, rowid";
constexpr std::string_view kMarkProcessed =
    "UPDATE shared_outbox SET processed_at = ?1, claimed_by = NULL WHERE id = ?2";
constexpr std::string_view kRecordRetry =
    "UPDATE shared_outbox SET attempts = ?1, last_error = ?2 WHERE id = ?3";
// Sets processed_at as a success does, which keeps the row out of later claims; attempts at
// kMaxAttempts tells the two apart.
constexpr std::string_view kDeadLetter =
    "UPDATE shared_outbox SET attempts = ?1, last_error = ?2, processed_at = ?3, "
    "claimed_by = NULL WHERE id = ?4";

// Leaves attempts alone, so a row given back has lost none of its tries.
constexpr std::string_view kGiveBack =
    "UPDATE shared_outbox SET claimed_by = NULL, lease_until = NULL "
    "WHERE id = ?1 AND processed_at IS NULL";
constexpr std::string_view kTakeBackClaims =
    "UPDATE shared_outbox SET claimed_by = NULL, lease_until = NULL "
    "WHERE source = ?1 AND processed_at IS NULL AND claimed_by IS NOT NULL";

// How long each entry of a batch's books may take, also once a stop has come: a statement waits
// at most the busy time-out anyway, and a stop has a budget of its own.
constexpr Duration kBooksAfterStop = std::chrono::seconds(5);

// Two names turn the tail into "AND name IN (?6, ?7) ORDER BY ...". Only placeholders enter the
// SQL; the names themselves are bound in Claim. "ORDER BY" must occur just once in kClaimAll,
// since every occurrence is replaced.
std::string ClaimSql(std::size_t names) {
  if (names == 0) return std::string(kClaimAll);
  std::vector<std::string> parameters;
  parameters.reserve(names);
  for (std::size_t i = 0; i < names; ++i) parameters.push_back(fmt::format("?{}", 6 + i));
  return ReplaceAll(kClaimAll, "ORDER BY",
                    fmt::format("AND name IN ({}) ORDER BY", Join(parameters, ", ")));
}

// Columns are read by position, so kSelectClaimed and the fields of OutboxRow must keep the same
// order.
OutboxRow ReadRow(const sql::Statement& row) {
  return {row.Get<std::string>(0), row.Get<std::string>(1), row.Get<std::string>(2),
          row.Get<std::string>(3), row.Get<std::int64_t>(4)};
}

}  // namespace

Result<std::vector<OutboxRow>> OutboxLane::Claim(const Context& ctx,
                                                 std::span<const std::string> names) {
  // A new token for each claim, so that the select below finds this batch alone and not earlier
  // rows still held for a retry.
  const std::string token = Uuid::Random().String();
  const std::int64_t now = clock_.Now().UnixMillis();

  TRY_ASSIGN_PREFIX(sql::Transaction transaction, db_.Begin(ctx), "begin claim tx");
  sql::Connection& connection = transaction.connection();
  {
    TRY_ASSIGN_PREFIX(sql::Statement claim, connection.Prepare(ctx, ClaimSql(names.size())),
                      "claim update");
    // The same `now` decides what is due and starts the new lease: claimed at 1,000, a row is
    // leased until 31,000 and due again from 31,001.
    TRY_PREFIX(claim.Bind(token, now + kLeaseMillis, source_, now, kBatchSize), "claim update");
    // Names follow the five fixed parameters.
    for (std::size_t i = 0; i < names.size(); ++i) {
      TRY_PREFIX(claim.BindAt(static_cast<int>(6 + i), names[i]), "claim update");
    }
    TRY_PREFIX(claim.Step(), "claim update");
  }
  TRY_ASSIGN_PREFIX(std::vector<OutboxRow> rows,
                    connection.Select(ctx, kSelectClaimed, ReadRow, source_, token),
                    "select claimed rows");
  // Committed before any row is dispatched, so handlers do not run inside this write transaction.
  TRY_PREFIX(transaction.Commit(), "commit claim tx");
  return rows;
}

void OutboxLane::MarkProcessed(const Context& ctx, const OutboxRow& row) {
  // If this fails, the claim stands and the row is dispatched again after its lease, so handlers
  // can see an event twice.
  if (auto marked = db_.Exec(ctx, kMarkProcessed, clock_.Now().UnixMillis(), row.id); !marked) {
    Log().Error(log_prefix_ + ": mark processed failed",
                {{"id", row.id}, {"event", row.name}, {"error", marked.error()}});
  }
}

void OutboxLane::RecordFailure(const Context& ctx, const OutboxRow& row, const Error& cause) {
  // Built on the count read at the claim: a row read with 3 becomes 4 and is retried, one read
  // with 4 becomes 5 and is dead-lettered.
  const std::int64_t attempts = row.attempts + 1;
  if (attempts < kMaxAttempts) {
    Log().Error(log_prefix_ + ": dispatch failed, will retry after lease",
                {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
    // The claim stays, so the row is due again when its lease is over.
    if (auto updated = db_.Exec(ctx, kRecordRetry, attempts, cause.text(), row.id); !updated) {
      Log().Error(log_prefix_ + ": retry update failed",
                  {{"id", row.id}, {"error", updated.error()}});
    }
    return;
  }
  Log().Warn(log_prefix_ + ": dead-lettering event",
             {{"id", row.id}, {"event", row.name}, {"attempts", attempts}, {"error", cause}});
  if (auto updated =
          db_.Exec(ctx, kDeadLetter, attempts, cause.text(), clock_.Now().UnixMillis(), row.id);
      !updated) {
    Log().Error(log_prefix_ + ": dead-letter update failed",
                {{"id", row.id}, {"error", updated.error()}});
  }
}

void OutboxLane::Process(const Context& ctx, const std::vector<OutboxRow>& rows,
                         const Dispatch& dispatch) {
  // Not ended by the stop, so that what was done is written down.
  const auto books = [&ctx] { return ctx.WithoutCancel().WithTimeout(kBooksAfterStop); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OutboxRow& row = rows[i];
    if (ctx.Done()) {
      // Starts at row i itself, which has not been begun.
      GiveBack(books(), std::span(rows).subspan(i));
      return;
    }
    if (Result<void> dispatched = dispatch(ctx, row); !dispatched) {
      // Asked only after a failure. A dispatch that succeeds although the stop has come is still
      // marked processed, and the next turn gives back the rest.
      if (ctx.Done()) {
        GiveBack(books(), std::span(rows).subspan(i));
        return;
      }
      RecordFailure(books(), row, dispatched.error());
      continue;
    }
    MarkProcessed(books(), row);
  }
}

void OutboxLane::GiveBack(const Context& ctx, std::span<const OutboxRow> rows) {
  // One statement per row, like the other books: a failure leaves that row to its lease, or to
  // the next start.
  for (const OutboxRow& row : rows) {
    if (auto given = db_.Exec(ctx, kGiveBack, row.id); !given) {
      Log().Error(log_prefix_ + ": give back claim failed",
                  {{"id", row.id}, {"event", row.name}, {"error", given.error()}});
    }
  }
}

Result<std::int64_t> OutboxLane::TakeBackClaims(const Context& ctx) {
  return db_.ExecCount(ctx, kTakeBackClaims, source_);
}

OutboxLoop::OutboxLoop(std::string log_prefix, std::string source, NotifyStrategy& notify,
                       Drain drain)
    : log_prefix_(std::move(log_prefix)),
      source_(std::move(source)),
      notify_(notify),
      drain_(std::move(drain)) {}

void OutboxLoop::Start() {
  {
    const std::lock_guard lock(mutex_);
    // Checked under the lock, so two calls at once cannot spawn two threads.
    if (task_) return;
    task_ = std::make_unique<TaskGroup>();
    task_->Spawn(log_prefix_, [this](const Context& ctx) { Run(ctx); });
  }
  Log().Info(log_prefix_ + ": started", {{"source", source_}});
}

void OutboxLoop::Stop() {
  std::unique_ptr<TaskGroup> task;
  {
    const std::lock_guard lock(mutex_);
    if (!task_) return;
    // Taken out under the lock but stopped outside it: the wait for the thread does not hold
    // mutex_, and a second Stop finds nothing to do.
    task.swap(task_);
  }
  task->Stop();
  (void)notify_.Close();
  Log().Info(log_prefix_ + ": stopped", {{"source", source_}});
}

void OutboxLoop::Run(const Context& ctx) {
  while (true) {
    // Drains before the first wait, so rows stored before the start need no nudge.
    const Result<int> drained = drain_(ctx);
    if (!drained) {
      // An error caused by the stop ends the loop unlogged; any other falls through to the wait,
      // which spaces out the tries.
      if (ctx.Done()) return;
      Log().Error(log_prefix_ + ": drain error", {{"source", source_}, {"error", drained.error()}});
    } else if (*drained >= OutboxLane::kBatchSize) {
      // 50 rows may mean more are due, so it looks again at once; 49 or fewer lead to the wait.
      continue;
    }
    // The end of a lease sends no nudge, so retries are found when a wait runs out.
    if (!notify_.Wait(ctx, source_)) return;
  }
}

}  // namespace ostrel::gateway
