/*
 * Lends SQLite connections out as leases and runs transactions on them. Acquire takes an idle
 * connection or opens a new one, and the lease's destructor hands it back through Return, which
 * keeps it or, once the pool is closed, destroys it. A Transaction holds its lease until it is
 * destroyed, even after Commit. The mutex guards the idle list, the count and the closed flag, and
 * is not held while a connection opens or closes.
 */
#include "base/sql/pool.h"

#include <utility>

namespace ostrel::sql {

Lease::Lease(Pool& pool, std::unique_ptr<Connection> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {}

Lease::~Lease() {
  if (!connection_) return;
  // A fresh Context lets the rollback run even when the caller's has ended; it must come before
  // Return, or the next user would inherit the transaction.
  if (connection_->InTransaction()) (void)connection_->ExecScript(Context(), "ROLLBACK");
  pool_->Return(std::move(connection_));
}

Transaction::Transaction(Pool& pool, Lease lease) : pool_(&pool), lease_(std::move(lease)) {}

// Clearing the source's open_ makes its destructor's Rollback stop before it touches the emptied
// lease.
Transaction::Transaction(Transaction&& other) noexcept
    : pool_(other.pool_),
      lease_(std::move(other.lease_)),
      open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() { (void)Rollback(); }

Result<void> Transaction::Commit() {
  if (!open_) return Fail(kErrEngine, "commit of a transaction that is over");
  // Once asked for, the commit is seen through: a context that ends now must not leave it half.
  auto committed = lease_->ExecScript(Context(), "COMMIT");
  if (!committed) {
    (void)Rollback();
    return committed;
  }
  open_ = false;
  return {};
}

Result<void> Transaction::Rollback() {
  if (!open_) return {};
  open_ = false;
  // SQLite ends the transaction itself after some errors, and a ROLLBACK would then fail.
  if (!lease_->InTransaction()) return {};
  return lease_->ExecScript(Context(), "ROLLBACK");
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::Open(const Context& ctx, PoolOptions options) {
  std::unique_ptr<Pool> pool(new Pool(std::move(options)));
  TRY(pool->Acquire(ctx));
  return pool;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(returned_, lock,
                 [&] { return closed_ || !idle_.empty() || open_ < options_.max_connections; }));
    if (closed_) return Fail(kErrClosed);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
    // Claims the place before unlocking: with a limit of 16 and 15 open, a second caller sees 16
    // and waits.
    ++open_;
  }
  auto connection = Connection::Open(ctx, options_);
  if (!connection) {
    const std::lock_guard lock(mutex_);
    --open_;
    returned_.notify_one();
    return Fail(connection.error());
  }
  return Lease(*this, *std::move(connection));
}

Result<Transaction> Pool::Begin(const Context& ctx, TransactionMode mode) {
  TRY_ASSIGN(Lease lease, Acquire(ctx));
  TRY(lease->ExecScript(ctx, mode == TransactionMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(*this, std::move(lease));
}

Transaction* Pool::Joined(const Context& ctx) const {
  Transaction* const transaction = ctx.transaction();
  if (transaction == nullptr || &transaction->pool() != this || !transaction->open()) {
    return nullptr;
  }
  return transaction;
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    --open_;
    lock.unlock();
    connection.reset();
    return;
  }
  idle_.push_back(std::move(connection));
  returned_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    // With 5 open and 3 idle, 2 remain, which Return counts down.
    open_ -= idle_.size();
    idle.swap(idle_);
    returned_.notify_all();
  }
}

}  // namespace ostrel::sql
