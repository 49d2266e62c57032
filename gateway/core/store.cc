/*
 * Opens the shared database in a fixed order: directory, lock, pool, migrations, and only then the
 * store that owns them. Each step returns early on failure, and the locals already made clean up
 * after themselves.
 */
#include "gateway/core/store.h"

#include <filesystem>

#include "base/text.h"
#include "gateway/core/migrations.h"

namespace ostrel::gateway {

// queries_ is built from *pool_, so pool_ has to stay declared before it.
SqliteStore::SqliteStore(std::unique_ptr<sql::Pool> pool, std::string path,
                         std::unique_ptr<DataDirLock> lock)
    : pool_(std::move(pool)), queries_(*pool_), path_(std::move(path)), lock_(std::move(lock)) {}

SqliteStore::~SqliteStore() { Close(); }

void SqliteStore::Close() {
  pool_->Close();
  if (lock_) lock_->Release();
}

Result<std::unique_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, std::string_view data_dir) {
  TRY_ASSIGN(const std::string dir, ResolveDataDir(data_dir));
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return Fail(Error::WithDetail(error.message(), error)
                    .Wrap(fmt::format("sqlite store: mkdir data dir {}", Quote(dir))));
  }
  const std::string path = (std::filesystem::path(dir) / kDatabaseFileName).string();
  // Taken before the file is opened, so a refused start never touches the database. Being declared
  // before the pool, it is also released after it on an early return.
  TRY_ASSIGN(std::unique_ptr<DataDirLock> lock, AcquireDataDirLock(path + ".lock"));

  // Opening the pool opens its first connection with its pragmas: the database answers or not.
  TRY_ASSIGN_PREFIX(std::unique_ptr<sql::Pool> pool,
                    sql::Pool::Open(ctx, {{.path = path, .busy_timeout = 5s}}),
                    "sqlite store: ping {}", Quote(path));
  TRY(ApplyMigrations(ctx, path));
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(pool), path, std::move(lock)));
}

}  // namespace ostrel::gateway
