#pragma once

// The open shared database: its pool, its query set, its file, and the data-directory lock held
// while it is open.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "gateway/core/data_dir.h"
#include "gateway/core/queries.h"

namespace ostrel::gateway {

inline constexpr std::string_view kDatabaseFileName = "ostrel.db";

// Safe to use from any thread; it does not change after it is made.
class SqliteStore {
 public:
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  // The pool: WAL, busy time-out 5 s, foreign keys off, immediate write transactions.
  sql::Pool& DB() const { return *pool_; }
  const Queries& queries() const { return queries_; }
  // The database file, which other pools (the WhatsApp client's store) open with settings of
  // their own.
  const std::string& Path() const { return path_; }

  // Closes the pool, then drops the lock. Nothing may use the store afterwards.
  void Close();

 private:
  friend Result<std::unique_ptr<SqliteStore>> NewSqliteStore(const Context&, std::string_view);
  SqliteStore(std::unique_ptr<sql::Pool> pool, std::string path, std::unique_ptr<DataDirLock> lock);

  std::unique_ptr<sql::Pool> pool_;
  Queries queries_;
  std::string path_;
  std::unique_ptr<DataDirLock> lock_;
};

// Resolves and creates the data directory (see ResolveDataDir), takes its lock, opens the
// database (a new file gets mode 0600) and applies the migrations. Any failure after the lock
// leaves neither pool nor lock file behind.
Result<std::unique_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, std::string_view data_dir);

}  // namespace ostrel::gateway
