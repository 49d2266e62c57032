#pragma once

// A pool of connections to one SQLite file, and transactions that travel in the Context.
//
//   TRY_ASSIGN(auto pool, sql::Pool::Open(ctx, {.path = path, .foreign_keys = true}));
//   TRY(pool->Exec(ctx, "INSERT INTO t (a) VALUES (?1)", a));        // its own connection
//   TRY(pool->Transact(ctx, [&](const Context& tx) -> Result<void> {  // one write transaction
//     TRY(pool->Exec(tx, "UPDATE ...", ...));                         // joins it
//     return {};
//   }));
//
// Pool statements join the transaction that the context carries when it is one of this pool's;
// otherwise each leases a connection for its own use and commits by itself. A context that carries
// another pool's transaction is not joined: the statement then waits for that transaction's write
// lock like any other writer.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/sql/connection.h"

namespace ostrel::sql {

class Pool;

struct PoolOptions : ConnectionOptions {
  // Statements beyond this many at once wait for a connection to come back.
  std::size_t max_connections = 16;
};

// A connection on loan; it goes back to its pool when the lease is destroyed, with any transaction
// left open rolled back.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  Lease(Pool& pool, std::unique_ptr<Connection> connection);

  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

enum class TransactionMode {
  // Takes the write lock at once: for anything that may write, so that two writers never both
  // read first and then fail to upgrade.
  kImmediate,
  // Takes locks as statements need them: for reads.
  kDeferred,
};

// An open transaction on a leased connection. Destroying it without Commit rolls it back. Pass it
// on with ctx.WithTransaction(&transaction); it belongs to the thread that began it.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // After a failed commit the transaction is rolled back and over.
  Result<void> Commit();
  Result<void> Rollback();

  Connection& connection() const { return *lease_; }
  const Pool& pool() const { return *pool_; }
  bool open() const { return open_; }

 private:
  friend class Pool;
  Transaction(Pool& pool, Lease lease);

  const Pool* pool_;
  Lease lease_;
  bool open_ = true;
};

// Safe to use from any thread.
class Pool {
 public:
  // Opens the first connection at once, so that a bad path or setting fails here.
  static Result<std::unique_ptr<Pool>> Open(const Context& ctx, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Leases and transactions must be gone by then.
  ~Pool();

  // A connection of its own, whatever transaction `ctx` carries. Waits while all are lent out.
  Result<Lease> Acquire(const Context& ctx);

  Result<Transaction> Begin(const Context& ctx, TransactionMode mode = TransactionMode::kImmediate);

  // The transaction that `ctx` carries if it is one of this pool's, else null.
  Transaction* Joined(const Context& ctx) const;

  // Runs `use` with the connection of the transaction that `ctx` carries, or a leased one.
  template <typename Use>
  auto With(const Context& ctx, Use use) -> decltype(use(std::declval<Connection&>())) {
    if (Transaction* transaction = Joined(ctx)) return use(transaction->connection());
    TRY_ASSIGN(Lease lease, Acquire(ctx));
    return use(*lease);
  }

  // Runs `work` inside one transaction, committed when it succeeds and rolled back when it fails
  // or throws. Inside a transaction of this pool it just runs `work` there.
  template <typename Work>
  auto Transact(const Context& ctx, Work work, TransactionMode mode = TransactionMode::kImmediate)
      -> decltype(work(ctx)) {
    if (Joined(ctx) != nullptr) return work(ctx);
    TRY_ASSIGN(Transaction transaction, Begin(ctx, mode));
    auto result = work(ctx.WithTransaction(&transaction));
    if (!result) return result;
    TRY(transaction.Commit());
    return result;
  }

  template <typename... Args>
  Result<void> Exec(const Context& ctx, std::string_view sql, const Args&... args) {
    return With(ctx, [&](Connection& connection) { return connection.Exec(ctx, sql, args...); });
  }

  template <typename... Args>
  Result<std::int64_t> ExecCount(const Context& ctx, std::string_view sql, const Args&... args) {
    return With(ctx,
                [&](Connection& connection) { return connection.ExecCount(ctx, sql, args...); });
  }

  template <typename... Columns, typename... Args>
  Result<std::vector<RowOf<Columns...>>> Query(const Context& ctx, std::string_view sql,
                                               const Args&... args) {
    return With(ctx, [&](Connection& connection) {
      return connection.Query<Columns...>(ctx, sql, args...);
    });
  }

  template <typename... Columns, typename... Args>
  Result<std::optional<RowOf<Columns...>>> QueryRow(const Context& ctx, std::string_view sql,
                                                    const Args&... args) {
    return With(ctx, [&](Connection& connection) {
      return connection.QueryRow<Columns...>(ctx, sql, args...);
    });
  }

  template <typename Read, typename... Args>
  auto Select(const Context& ctx, std::string_view sql, Read read, const Args&... args) {
    return With(ctx,
                [&](Connection& connection) { return connection.Select(ctx, sql, read, args...); });
  }

  template <typename Read, typename... Args>
  auto SelectOne(const Context& ctx, std::string_view sql, Read read, const Args&... args) {
    return With(
        ctx, [&](Connection& connection) { return connection.SelectOne(ctx, sql, read, args...); });
  }

  // Closes the idle connections; what is lent out closes when it comes back. Later calls fail
  // with kErrClosed.
  void Close();

  const std::string& path() const { return options_.path; }

 private:
  friend class Lease;
  explicit Pool(PoolOptions options);
  void Return(std::unique_ptr<Connection> connection);

  const PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable_any returned_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  std::size_t open_ = 0;                           // guarded by mutex_; idle or lent out
  bool closed_ = false;                            // guarded by mutex_
};

}  // namespace ostrel::sql
