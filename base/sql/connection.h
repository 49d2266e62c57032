#pragma once

// One SQLite connection and its statements. A connection belongs to one thread at a time (the
// pool's leases see to that); its statements are prepared once and kept.
//
//   TRY(connection.Exec(ctx, "UPDATE t SET a = ?1 WHERE id = ?2", 5, id));
//   TRY_ASSIGN(auto names, connection.Query<std::string>(ctx, "SELECT name FROM t"));
//   TRY_ASSIGN(auto row, connection.QueryRow<std::int64_t, std::optional<std::string>>(...));
//
// Parameters bind in order to ?1, ?2 and so on: integers and bool, float and double, text
// (anything that converts to std::string_view; an empty text stays an empty text), blobs (Bytes,
// ByteArray, Blob; an empty blob stays an empty blob, never NULL), Null, and std::optional of any
// of these (NULL when empty). Columns read as the same types; NULL reads as an empty optional, or
// as 0 and empty for a plain type.

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::sql {

// The engine found the database locked for longer than the busy time-out.
inline constexpr ErrorKind kErrBusy{"database is locked"};
// A constraint refused the change (unique, check, not null, foreign key).
inline constexpr ErrorKind kErrConstraint{"constraint failed"};
// There is no room to write: the disk or the file size limit is reached.
inline constexpr ErrorKind kErrFull{"database or disk is full"};
// Any other failure of the engine; its extended result code is an ErrorCode detail.
inline constexpr ErrorKind kErrEngine{"sqlite error"};
// The pool has been closed.
inline constexpr ErrorKind kErrClosed{"database is closed"};

// The engine's extended result code, as a detail of its errors: error.As<sql::ErrorCode>().
struct ErrorCode {
  int code;
};

struct NullType {};
inline constexpr NullType Null;

// Bytes to bind as a blob, where their type alone would not say so.
struct Blob {
  ByteView bytes;
};

// A text that the engine reads where it is instead of copying it, for a value that may be large.
// Only as an argument of Exec, Query and the like, which are done with it before they return, or
// bound to a statement that is done before the text goes.
struct BorrowedText {
  std::string_view text;
};

class Connection;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A row of Query and QueryRow: the one column's type, or a tuple of them.
template <typename... Columns>
using RowOf =
    std::conditional_t<sizeof...(Columns) == 1, std::tuple_element_t<0, std::tuple<Columns...>>,
                       std::tuple<Columns...>>;

// A prepared statement borrowed from its connection's cache; destroying it resets it for the next
// user. Its steps end with the context it was prepared with. Columns count from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds `args` to ?1, ?2 ..., replacing earlier bindings.
  template <typename... Args>
  Result<void> Bind(const Args&... args) {
    Result<void> result;
    int index = 0;
    ((result = result ? BindOne(++index, args) : result), ...);
    return result;
  }

  // Binds one value to ?index, for parameter lists whose length is known only when running.
  template <typename T>
  Result<void> BindAt(int index, const T& value) {
    return BindOne(index, value);
  }

  // True while there is a row to read; false when the statement is done.
  Result<bool> Step();

  int ColumnCount() const;
  bool IsNull(int column) const;
  template <typename T>
  T Get(int column) const {
    return Read(column, static_cast<T*>(nullptr));
  }

 private:
  friend class Connection;

  Statement(Connection& connection, const Context& ctx, sqlite3_stmt* statement, bool cached);

  template <typename T>
  Result<void> BindOne(int index, const T& value) {
    if constexpr (std::is_same_v<T, NullType> || std::is_same_v<T, std::nullopt_t>) {
      return BindNull(index);
    } else if constexpr (kIsOptional<T>) {
      if (!value) return BindNull(index);
      return BindOne(index, *value);
    } else if constexpr (std::is_same_v<T, bool>) {
      return BindInt(index, value ? 1 : 0);
    } else if constexpr (std::integral<T> || std::is_enum_v<T>) {
      return BindInt(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::floating_point<T>) {
      return BindDouble(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, BorrowedText>) {
      return BindText(index, value.text, /*borrowed=*/true);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return BindText(index, std::string_view(value));
    } else if constexpr (std::is_same_v<T, Blob>) {
      return BindBlob(index, value.bytes);
    } else if constexpr (std::is_convertible_v<const T&, ByteView>) {
      return BindBlob(index, ByteView(value));
    } else {
      static_assert(sizeof(T) == 0, "no SQL binding for this type");
    }
  }

  Result<void> BindNull(int index);
  Result<void> BindInt(int index, std::int64_t value);
  Result<void> BindDouble(int index, double value);
  Result<void> BindText(int index, std::string_view value, bool borrowed = false);
  Result<void> BindBlob(int index, ByteView value);

  std::int64_t Read(int column, std::int64_t*) const;
  double Read(int column, double*) const;
  std::string Read(int column, std::string*) const;
  Bytes Read(int column, Bytes*) const;
  bool Read(int column, bool*) const { return Read(column, static_cast<std::int64_t*>(nullptr)); }
  template <std::integral Int>
    requires(!std::is_same_v<Int, std::int64_t> && !std::is_same_v<Int, bool>)
  Int Read(int column, Int*) const {
    return static_cast<Int>(Read(column, static_cast<std::int64_t*>(nullptr)));
  }
  template <typename T>
  std::optional<T> Read(int column, std::optional<T>*) const {
    if (IsNull(column)) return std::nullopt;
    return Read(column, static_cast<T*>(nullptr));
  }

  Connection* connection_;
  Context ctx_;
  sqlite3_stmt* statement_;
  bool cached_;
};

struct ConnectionOptions {
  std::string path;
  // How long a statement waits for another writer before it fails with kErrBusy.
  Duration busy_timeout = 5s;
  bool foreign_keys = false;
  // A database file that does not exist yet is created with this mode, so that its journal and
  // shared-memory files take it too.
  int file_mode = 0600;
};

class WriterBell;

// Owns one open connection. Not for several threads at once.
class Connection {
 public:
  // Opens `options.path` as a plain file name (no URI), then sets journal_mode WAL, synchronous
  // FULL and foreign_keys as asked. Waits for a busy database end with `ctx` too.
  static Result<std::unique_ptr<Connection>> Open(const Context& ctx,
                                                  const ConnectionOptions& options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement of one SQL command, from the cache when it has been prepared before.
  Result<Statement> Prepare(const Context& ctx, std::string_view sql);

  // Runs one command and binds `args` to its parameters.
  template <typename... Args>
  Result<void> Exec(const Context& ctx, std::string_view sql, const Args&... args) {
    TRY(ExecCount(ctx, sql, args...));
    return {};
  }

  // As Exec, giving the number of rows that the command changed.
  template <typename... Args>
  Result<std::int64_t> ExecCount(const Context& ctx, std::string_view sql, const Args&... args) {
    TRY_ASSIGN(Statement statement, Prepare(ctx, sql));
    TRY(statement.Bind(args...));
    while (true) {
      TRY_ASSIGN(const bool row, statement.Step());
      if (!row) break;
    }
    return Changes();
  }

  // Every row, each as the one column type or as a tuple of them.
  template <typename... Columns, typename... Args>
  auto Query(const Context& ctx, std::string_view sql, const Args&... args)
      -> Result<std::vector<RowOf<Columns...>>>;

  // The first row, if there is one.
  template <typename... Columns, typename... Args>
  auto QueryRow(const Context& ctx, std::string_view sql, const Args&... args)
      -> Result<std::optional<RowOf<Columns...>>>;

  // Every row, as `read(statement)` makes it.
  template <typename Read, typename... Args>
  auto Select(const Context& ctx, std::string_view sql, Read read, const Args&... args)
      -> Result<std::vector<std::invoke_result_t<Read&, const Statement&>>> {
    TRY_ASSIGN(Statement statement, Prepare(ctx, sql));
    TRY(statement.Bind(args...));
    std::vector<std::invoke_result_t<Read&, const Statement&>> rows;
    while (true) {
      TRY_ASSIGN(const bool row, statement.Step());
      if (!row) break;
      rows.push_back(read(std::as_const(statement)));
    }
    return rows;
  }

  // The first row, if there is one, as `read(statement)` makes it.
  template <typename Read, typename... Args>
  auto SelectOne(const Context& ctx, std::string_view sql, Read read, const Args&... args)
      -> Result<std::optional<std::invoke_result_t<Read&, const Statement&>>> {
    using Row = std::invoke_result_t<Read&, const Statement&>;
    TRY_ASSIGN(Statement statement, Prepare(ctx, sql));
    TRY(statement.Bind(args...));
    TRY_ASSIGN(const bool row, statement.Step());
    if (!row) return std::optional<Row>();
    return std::optional<Row>(read(std::as_const(statement)));
  }

  // Runs SQL text of any number of commands, without parameters and without caching them.
  Result<void> ExecScript(const Context& ctx, std::string_view sql);

  // Whether a transaction is open on this connection.
  bool InTransaction() const;
  std::int64_t Changes() const;

  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;

  Connection(sqlite3* db, Duration busy_timeout, std::shared_ptr<WriterBell> bell);

  // The failure that `code` stands for, with the engine's message; the context's own error when
  // the engine gave up because the context ended.
  Error Failure(int code) const;
  void Release(sqlite3_stmt* statement, bool cached);

  // Lets the engine's waits and long statements end with the context of the running call, and
  // tells the file's other connections in this process when a write of this one has ended.
  class Watch;
  static int OnBusy(void* self, int attempt);
  static int OnProgress(void* self);

  sqlite3* db_;
  Duration busy_timeout_;
  const Context* running_ = nullptr;
  Stopwatch busy_since_;
  // Shared by this process's connections to one file (null for a database in memory): a writer
  // waiting for the lock wakes when another lets it go, rather than at its next poll.
  std::shared_ptr<WriterBell> bell_;
  std::uint64_t bell_seen_ = 0;  // the bell's rings this connection has last seen
  struct Cached {
    sqlite3_stmt* statement;
    bool in_use;
  };
  std::unordered_map<std::string, Cached> cache_;
};

template <typename... Columns>
RowOf<Columns...> ReadRow(const Statement& statement) {
  if constexpr (sizeof...(Columns) == 1) {
    return statement.Get<Columns...>(0);
  } else {
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
      return RowOf<Columns...>{statement.Get<Columns>(static_cast<int>(Index))...};
    }(std::index_sequence_for<Columns...>());
  }
}

template <typename... Columns, typename... Args>
auto Connection::Query(const Context& ctx, std::string_view sql, const Args&... args)
    -> Result<std::vector<RowOf<Columns...>>> {
  TRY_ASSIGN(Statement statement, Prepare(ctx, sql));
  TRY(statement.Bind(args...));
  std::vector<RowOf<Columns...>> rows;
  while (true) {
    TRY_ASSIGN(const bool row, statement.Step());
    if (!row) break;
    rows.push_back(ReadRow<Columns...>(statement));
  }
  return rows;
}

template <typename... Columns, typename... Args>
auto Connection::QueryRow(const Context& ctx, std::string_view sql, const Args&... args)
    -> Result<std::optional<RowOf<Columns...>>> {
  TRY_ASSIGN(Statement statement, Prepare(ctx, sql));
  TRY(statement.Bind(args...));
  TRY_ASSIGN(const bool row, statement.Step());
  if (!row) return std::optional<RowOf<Columns...>>();
  return std::optional<RowOf<Columns...>>(ReadRow<Columns...>(statement));
}

}  // namespace ostrel::sql
