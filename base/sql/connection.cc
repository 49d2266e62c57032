#include "base/sql/connection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/text.h"

namespace ostrel::sql {

static_assert(SQLITE_VERSION_NUMBER >= 3051003,
              "SQLite before 3.51.3 can corrupt a write-ahead log written by several connections");

namespace {

constexpr std::size_t kMaxCachedStatements = 256;

// Has the engine copy what it binds.
const sqlite3_destructor_type kCopy = SQLITE_TRANSIENT;  // NOLINT(performance-no-int-to-ptr)
const sqlite3_destructor_type kBorrow = SQLITE_STATIC;

// `system_errno` is the engine's last system error on the connection, 0 when unknown: a write that
// found no room is reported as an I/O error unless the disk itself was full.
const ErrorKind& KindOf(int code, int system_errno = 0) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrBusy;
    case SQLITE_CONSTRAINT:
      return kErrConstraint;
    case SQLITE_FULL:
      return kErrFull;
    case SQLITE_IOERR:
      return system_errno == ENOSPC || system_errno == EDQUOT || system_errno == EFBIG ? kErrFull
                                                                                       : kErrEngine;
    default:
      return kErrEngine;
  }
}

// Creates a missing database file with `mode`; the engine would use 0644.
Result<void> CreateWithMode(const std::string& path, int mode) {
  if (path.empty() || path == ":memory:") return {};
  auto created = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (created || created.error().As<std::error_code>() == nullptr ||
      *created.error().As<std::error_code>() == std::errc::file_exists) {
    return {};
  }
  return Fail(created.error());
}

bool HoldsWriteLock(sqlite3* db) { return sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE; }

}  // namespace

// Rung whenever a connection of this process lets go of one file's write lock. The engine alone
// would leave a waiting writer to poll, and each poll that comes too early costs a nap of
// milliseconds; writers of other processes are still found by polling.
class WriterBell {
 public:
  std::uint64_t rings() const { return rings_.load(); }

  void Ring() {
    {
      const std::lock_guard lock(mutex_);
      rings_.fetch_add(1);
    }
    rung_.notify_all();
  }

  // Returns once the bell has rung since `seen`, or when `timeout` has passed.
  void WaitPast(std::uint64_t seen, Duration timeout) {
    std::unique_lock lock(mutex_);
    rung_.wait_for(lock, timeout, [&] { return rings_.load() != seen; });
  }

  // The bell of the file that `db` has open, shared with every other connection to it.
  static std::shared_ptr<WriterBell> For(sqlite3* db) {
    const char* const name = sqlite3_db_filename(db, "main");
    struct stat file{};
    if (name == nullptr || *name == '\0' || ::stat(name, &file) != 0) return nullptr;
    static std::mutex registry_mutex;
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriterBell>> registry;
    const std::lock_guard lock(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<WriterBell>& slot = registry[{file.st_dev, file.st_ino}];
    std::shared_ptr<WriterBell> bell = slot.lock();
    if (!bell) {
      bell = std::make_shared<WriterBell>();
      slot = bell;
    }
    return bell;
  }

 private:
  std::mutex mutex_;
  std::condition_variable rung_;
  std::atomic<std::uint64_t> rings_{0};
};

// Makes the engine's callbacks see the context of the call that is running, and rings the file's
// bell when the call ends a write: a statement that may write run outside a transaction, or the
// end of a write transaction.
class Connection::Watch {
 public:
  Watch(Connection& connection, const Context& ctx, bool may_write)
      : connection_(connection),
        previous_(std::exchange(connection.running_, &ctx)),
        may_write_(may_write || HoldsWriteLock(connection.db_)) {
    if (connection.bell_) connection.bell_seen_ = connection.bell_->rings();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    connection_.running_ = previous_;
    if (may_write_ && connection_.bell_ && !HoldsWriteLock(connection_.db_)) {
      connection_.bell_->Ring();
    }
  }

 private:
  Connection& connection_;
  const Context* previous_;
  bool may_write_;
};

Statement::Statement(Connection& connection, const Context& ctx, sqlite3_stmt* statement,
                     bool cached)
    : connection_(&connection), ctx_(ctx), statement_(statement), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      ctx_(std::move(other.ctx_)),
      statement_(std::exchange(other.statement_, nullptr)),
      cached_(other.cached_) {}

Statement::~Statement() {
  if (statement_ != nullptr) connection_->Release(statement_, cached_);
}

Result<bool> Statement::Step() {
  TRY(ctx_.Check());
  const Connection::Watch watch(*connection_, ctx_, sqlite3_stmt_readonly(statement_) == 0);
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return Fail(connection_->Failure(code));
}

int Statement::ColumnCount() const { return sqlite3_column_count(statement_); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Result<void> Statement::BindNull(int index) {
  if (const int code = sqlite3_bind_null(statement_, index); code != SQLITE_OK) {
    return Fail(connection_->Failure(code));
  }
  return {};
}

Result<void> Statement::BindInt(int index, std::int64_t value) {
  if (const int code = sqlite3_bind_int64(statement_, index, value); code != SQLITE_OK) {
    return Fail(connection_->Failure(code));
  }
  return {};
}

Result<void> Statement::BindDouble(int index, double value) {
  if (const int code = sqlite3_bind_double(statement_, index, value); code != SQLITE_OK) {
    return Fail(connection_->Failure(code));
  }
  return {};
}

Result<void> Statement::BindText(int index, std::string_view value, bool borrowed) {
  // A null pointer would bind NULL, so an empty text gets a real one.
  const char* const data = value.data() != nullptr ? value.data() : "";
  // Borrowed: the bindings are cleared when the statement goes back, before the text can.
  const int code = sqlite3_bind_text64(statement_, index, data, value.size(),
                                       borrowed ? kBorrow : kCopy, SQLITE_UTF8);
  if (code != SQLITE_OK) return Fail(connection_->Failure(code));
  return {};
}

Result<void> Statement::BindBlob(int index, ByteView value) {
  // The engine stores a blob without data as NULL; a zero-length zeroblob is an empty blob.
  const int code = value.empty()
                       ? sqlite3_bind_zeroblob(statement_, index, 0)
                       : sqlite3_bind_blob64(statement_, index, value.data(), value.size(), kCopy);
  if (code != SQLITE_OK) return Fail(connection_->Failure(code));
  return {};
}

std::int64_t Statement::Read(int column, std::int64_t*) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::Read(int column, double*) const {
  return sqlite3_column_double(statement_, column);
}

std::string Statement::Read(int column, std::string*) const {
  const auto* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

Bytes Statement::Read(int column, Bytes*) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return {data, data + size};
}

Connection::Connection(sqlite3* db, Duration busy_timeout, std::shared_ptr<WriterBell> bell)
    : db_(db), busy_timeout_(busy_timeout), bell_(std::move(bell)) {
  sqlite3_busy_handler(db_, &Connection::OnBusy, this);
  sqlite3_progress_handler(db_, 1000, &Connection::OnProgress, this);
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.statement);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Context& ctx,
                                                     const ConnectionOptions& options) {
  TRY(ctx.Check());
  TRY_PREFIX(CreateWithMode(options.path, options.file_mode), "create {}", Quote(options.path));
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(options.path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close_v2(db);
    return Fail(Error(KindOf(code), text));
  }
  std::unique_ptr<Connection> connection(
      new Connection(db, options.busy_timeout, WriterBell::For(db)));
  TRY(connection->ExecScript(ctx, "PRAGMA journal_mode=WAL"));
  TRY(connection->ExecScript(ctx, "PRAGMA synchronous=FULL"));
  TRY(connection->ExecScript(
      ctx, options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"));
  return connection;
}

Result<Statement> Connection::Prepare(const Context& ctx, std::string_view sql) {
  TRY(ctx.Check());
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(*this, ctx, found->second.statement, true);
  }

  const Watch watch(*this, ctx, false);
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  if (code != SQLITE_OK) return Fail(Failure(code));
  if (statement == nullptr) return Fail(kErrEngine, "no SQL command in {}", Quote(sql));
  const auto rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!Trim(rest).empty()) {
    sqlite3_finalize(statement);
    return Fail(kErrEngine, "more than one SQL command in {}", Quote(sql));
  }

  // A statement already in use (the same query run inside its own loop) gets a second copy,
  // which is not kept.
  const bool cache = found == cache_.end();
  if (cache) {
    if (cache_.size() >= kMaxCachedStatements) {
      std::erase_if(cache_, [](auto& entry) {
        if (entry.second.in_use) return false;
        sqlite3_finalize(entry.second.statement);
        return true;
      });
    }
    cache_.emplace(std::string(sql), Cached{statement, true});
  }
  return Statement(*this, ctx, statement, cache);
}

void Connection::Release(sqlite3_stmt* statement, bool cached) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!cached) {
    sqlite3_finalize(statement);
    return;
  }
  for (auto& [sql, entry] : cache_) {
    if (entry.statement == statement) {
      entry.in_use = false;
      return;
    }
  }
}

Result<void> Connection::ExecScript(const Context& ctx, std::string_view sql) {
  TRY(ctx.Check());
  const Watch watch(*this, ctx, true);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  const std::string text = message != nullptr ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  if (running_->Done()) return running_->Check();
  return Fail(Error(KindOf(code, sqlite3_system_errno(db_)), text)
                  .CausedBy(Error::WithDetail(text, ErrorCode{code})));
}

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

Error Connection::Failure(int code) const {
  if (running_ != nullptr && running_->Done()) return running_->Check().error();
  const std::string text = sqlite3_errmsg(db_);
  return Error(KindOf(code, sqlite3_system_errno(db_)), text)
      .CausedBy(Error::WithDetail(text, ErrorCode{code}));
}

int Connection::OnBusy(void* self, int attempt) {
  auto& connection = *static_cast<Connection*>(self);
  if (attempt == 0) connection.busy_since_ = Stopwatch();
  if (connection.running_ != nullptr && connection.running_->Done()) return 0;
  const Duration waited = connection.busy_since_.Elapsed();
  if (waited >= connection.busy_timeout_) return 0;
  // A writer of this process that let go since the call began is not waited for. Otherwise short
  // naps, ended early by the bell, so that the end of the context is noticed soon.
  const Duration nap = std::min<Duration>(
      {Duration(1ms) * (1 << std::min(attempt, 4)), 10ms, connection.busy_timeout_ - waited});
  if (connection.bell_) {
    connection.bell_->WaitPast(connection.bell_seen_, nap);
    connection.bell_seen_ = connection.bell_->rings();
  } else {
    std::this_thread::sleep_for(nap);
  }
  return 1;
}

int Connection::OnProgress(void* self) {
  const auto& connection = *static_cast<const Connection*>(self);
  return connection.running_ != nullptr && connection.running_->Done() ? 1 : 0;
}

}  // namespace ostrel::sql
