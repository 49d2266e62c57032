/*
 * Brings a SQLite database up to date by running the embedded SQL files that its ledger table does
 * not list yet. ApplyMigrations opens its own pool, picks and sorts the files, and hands each
 * unapplied one to ApplyOne, which runs it and records its name in one transaction. The first
 * error ends the run; files committed before it stay applied, and the next run goes on from there.
 */
#include "gateway/core/migrations.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/sql/pool.h"
#include "base/text.h"

namespace ostrel::gateway {
namespace {

// Keep equal to the busy_timeout(30000) in kMigrationRegime, which is only text for the log and
// sets nothing.
constexpr Duration kBusyTimeout = 30s;
constexpr Duration kSlowMigration = 5s;
// The migration connection's settings, as the slow-migration warning names them.
constexpr std::string_view kMigrationRegime =
    "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(30000)&_txlock=immediate";

// The table name is put into the text because SQL parameters can stand for values but not for
// identifiers.
std::string Ledger(std::string_view statement) {
  return ReplaceAll(statement, "{ledger}", kMigrationsLedger);
}

Result<bool> Applied(const Context& ctx, sql::Pool& pool, const std::string& name) {
  TRY_ASSIGN(const auto row,
             pool.QueryRow<int>(ctx, Ledger("SELECT 1 FROM {ledger} WHERE name = ?1"), name));
  return row.has_value();
}

// The first characters of a statement, for a message.
std::string Excerpt(std::string_view statement) {
  std::string excerpt;
  // Counts characters while `i` counts bytes, so the cut never falls inside a UTF-8 sequence:
  // sixty two-byte characters give 120 bytes.
  for (std::size_t i = 0, count = 0; i < statement.size() && count < 60; ++count) {
    const std::size_t length = DecodeUtf8(statement.substr(i)).length;
    excerpt.append(statement.substr(i, length));
    i += length;
  }
  return Quote(excerpt);
}

Result<void> ApplyOne(const Context& ctx, sql::Pool& pool, const EmbeddedFile& file,
                      const std::string& name) {
  TRY_ASSIGN_PREFIX(sql::Transaction transaction, pool.Begin(ctx), "sqlite store: begin tx for {}",
                    Quote(name));
  const Context tx = ctx.WithTransaction(&transaction);

  // Another process may have applied the file between the caller's check and this transaction, and
  // running its statements twice could fail or change data again.
  TRY_ASSIGN_PREFIX(const bool applied, Applied(tx, pool, name),
                    "sqlite store: re-check migration {}", Quote(name));
  if (applied) {
    TRY_PREFIX(transaction.Commit(), "sqlite store: commit skip of migration {}", Quote(name));
    return {};
  }

  std::string_view rest = file.content;
  while (!rest.empty()) {
    const std::size_t marker = rest.find(kStatementBreakpoint);
    // Without a marker, find gives npos and substr takes all that is left; the next line then
    // empties `rest`, which ends the loop.
    const std::string_view piece = Trim(rest.substr(0, marker));
    rest = marker == std::string_view::npos ? std::string_view()
                                            : rest.substr(marker + kStatementBreakpoint.size());
    // A marker at either end of the file, or two in a row, leaves a blank piece.
    if (piece.empty()) continue;
    TRY_PREFIX(transaction.connection().ExecScript(tx, piece),
               "sqlite store: apply migration {} statement {}", Quote(name), Excerpt(piece));
  }

  // Shares the transaction with the statements, so a file is never recorded without its changes or
  // changed without its record.
  TRY_PREFIX(pool.Exec(tx, Ledger("INSERT INTO {ledger} (name, applied_at) VALUES (?1, ?2)"), name,
                       SystemClock().Now().UnixMillis()),
             "sqlite store: record migration {}", Quote(name));
  TRY_PREFIX(transaction.Commit(), "sqlite store: commit migration {}", Quote(name));
  return {};
}

}  // namespace

Result<void> ApplyMigrations(const Context& ctx, const std::string& db_path,
                             std::span<const EmbeddedFile> files) {
  auto opened = sql::Pool::Open(ctx, {{.path = db_path, .busy_timeout = kBusyTimeout}, 1});
  if (!opened) {
    return Fail(
        opened.error().Wrap(fmt::format("sqlite store: open migration handle {}", Quote(db_path))));
  }
  sql::Pool& pool = **opened;

  TRY_PREFIX(
      pool.Exec(ctx, Ledger("CREATE TABLE IF NOT EXISTS {ledger} "
                            "(name TEXT PRIMARY KEY NOT NULL, applied_at INTEGER NOT NULL)")),
      "sqlite store: create migrations ledger");

  std::vector<const EmbeddedFile*> migrations;
  for (const EmbeddedFile& file : files) {
    const std::string_view name = TrimPrefix(file.path, "migrations/");
    // An unchanged size means the prefix was absent. So "migrations/0001_a.sql" is kept, while
    // "other/a.sql", "migrations/old/a.sql" and "migrations/notes.txt" are passed over.
    if (name.size() == file.path.size() || name.find('/') != std::string_view::npos ||
        !name.ends_with(".sql")) {
      continue;
    }
    migrations.push_back(&file);
  }
  // Compares text, not numbers: "10_b.sql" comes before "9_a.sql", so numbered names need leading
  // zeros.
  std::ranges::sort(migrations, {}, [](const EmbeddedFile* file) { return file->path; });

  for (const EmbeddedFile* file : migrations) {
    const std::string name(TrimPrefix(file->path, "migrations/"));
    TRY_ASSIGN_PREFIX(const bool applied, Applied(ctx, pool, name),
                      "sqlite store: check migration {}", Quote(name));
    // Spares files already applied a transaction of their own.
    if (applied) continue;
    const Stopwatch watch;
    TRY(ApplyOne(ctx, pool, *file, name));
    if (const Duration elapsed = watch.Elapsed(); elapsed > kSlowMigration) {
      Log().Warn("sqlite store: migration waited on another writer past the regime busy_timeout",
                 {{"migration", name}, {"elapsed", elapsed}, {"busyTimeout", kMigrationRegime}});
    }
  }
  return {};
}

}  // namespace ostrel::gateway
