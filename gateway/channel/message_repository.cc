/*
 * Reads and writes message rows in SQLite, converting between millisecond columns and the record's
 * time values. Single-row lookups go through the store's prepared queries, while the other
 * statements are mostly built here around one shared column list, which both the binding and the
 * reading helper follow by position. Inserts give way to a row that already holds the channel and
 * platform message id, so a message can arrive by several paths and still have one row. Times of
 * writing come from the injected clock, not from the record.
 */
#include "gateway/channel/message_repository.h"

#include <algorithm>

#include "base/log.h"
#include "gateway/channel/statements.h"
#include "gateway/core/dbutil.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kPrefix = "sqlite message projection repo";
// With fifteen values a row, a full chunk binds 500 * 15 = 7500 parameters. SQLite caps the
// parameters of one statement, so a larger chunk or another column must be checked against that
// cap.
constexpr std::size_t kChunk = 500;
// The order is a contract: BindMessage writes and MessageFromStatement reads by position, and the
// count 15 stands as a literal in the inserts. A new column has to go into all of them together.
// `announced_at` is left out on purpose of these statements, so only MarkAnnounced touches it.
constexpr std::string_view kColumns =
    "id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, "
    "content, occurred_at, observed_at, delivered_at, seen_at, edited_at, deleted_at, version";

using dbutil::Millis;
using dbutil::NullMillis;
using dbutil::TimeFromMillis;
using dbutil::TimePtrFromMillis;

// Shared by the lookups and by MessageFromStatement, so a row converts the same way whichever
// query read it. A NULL receipt, edit or deletion column becomes an empty optional, not a time of
// zero.
projections::Message FromRow(const GatewayMessage& row) {
  return {.id = row.id,
          .channel_id = row.channel_id,
          .remote_id = row.remote_id,
          .platform_message_id = row.platform_message_id,
          .direction = row.direction,
          .platform = row.platform,
          .sender_remote_id = row.sender_remote_id,
          .content = row.content,
          .occurred_at = TimeFromMillis(row.occurred_at),
          .observed_at = TimeFromMillis(row.observed_at),
          .delivered_at = TimePtrFromMillis(row.delivered_at),
          .seen_at = TimePtrFromMillis(row.seen_at),
          .edited_at = TimePtrFromMillis(row.edited_at),
          .deleted_at = TimePtrFromMillis(row.deleted_at),
          .version = row.version};
}

// Reads the fifteen columns in the order of kColumns.
projections::Message MessageFromStatement(sql::Statement& statement) {
  // Result columns count from 0, whereas bound parameters count from 1. The four columns at 10 to
  // 13 are read as optionals because they can be NULL.
  GatewayMessage row{.id = statement.Get<std::string>(0),
                     .channel_id = statement.Get<std::string>(1),
                     .remote_id = statement.Get<std::string>(2),
                     .platform_message_id = statement.Get<std::string>(3),
                     .direction = statement.Get<std::string>(4),
                     .platform = statement.Get<std::string>(5),
                     .sender_remote_id = statement.Get<std::string>(6),
                     .content = statement.Get<std::string>(7),
                     .occurred_at = statement.Get<std::int64_t>(8),
                     .observed_at = statement.Get<std::int64_t>(9),
                     .delivered_at = statement.Get<std::optional<std::int64_t>>(10),
                     .seen_at = statement.Get<std::optional<std::int64_t>>(11),
                     .edited_at = statement.Get<std::optional<std::int64_t>>(12),
                     .deleted_at = statement.Get<std::optional<std::int64_t>>(13),
                     .version = statement.Get<std::int64_t>(14)};
  return FromRow(row);
}

// Binds one record's fifteen values from ?first on; the record must outlive the statement's use.
Result<void> BindMessage(sql::Statement& statement, int first, const projections::Message& m,
                         std::int64_t now) {
  // Each bind takes the next parameter number, so the lines below must keep the order of kColumns.
  // For the third record of a batch `first` is 31 and the record fills ?31 to ?45.
  int at = first;
  TRY(statement.BindAt(at++, m.id));
  TRY(statement.BindAt(at++, m.channel_id));
  TRY(statement.BindAt(at++, m.remote_id));
  TRY(statement.BindAt(at++, m.platform_message_id));
  TRY(statement.BindAt(at++, m.direction));
  TRY(statement.BindAt(at++, m.platform));
  TRY(statement.BindAt(at++, m.sender_remote_id));
  TRY(statement.BindAt(at++, sql::BorrowedText{m.content}));  // may be large: media inline
  TRY(statement.BindAt(at++, Millis(m.occurred_at)));
  // This is the `observed_at` column: the moment of the write is stored, and the record's own
  // `observed_at` is ignored.
  TRY(statement.BindAt(at++, now));
  TRY(statement.BindAt(at++, NullMillis(m.delivered_at)));
  TRY(statement.BindAt(at++, NullMillis(m.seen_at)));
  TRY(statement.BindAt(at++, NullMillis(m.edited_at)));
  TRY(statement.BindAt(at++, NullMillis(m.deleted_at)));
  // Counts only when the row is new. When Save meets an existing row, the stored version is raised
  // instead.
  TRY(statement.BindAt(at++, m.version));
  return {};
}

}  // namespace

Result<std::optional<projections::Message>> SqliteMessageProjectionRepository::Find(
    const Context& ctx, const std::string& id) {
  TRY_ASSIGN_PREFIX(const std::optional<GatewayMessage> row,
                    store_.queries().GetGatewayMessage(ctx, id), "{}: find", kPrefix);
  // A missing row is a success with an empty optional; an error means that the query itself
  // failed.
  if (!row) return std::optional<projections::Message>();
  return std::optional(FromRow(*row));
}

Result<std::optional<projections::Message>> SqliteMessageProjectionRepository::FindByPlatformID(
    const Context& ctx, const std::string& channel_id, const std::string& platform_id) {
  // At most one row can match: the ON CONFLICT clauses on this pair of columns need a unique index
  // over it.
  TRY_ASSIGN_PREFIX(const std::optional<GatewayMessage> row,
                    store_.queries().GetGatewayMessageByPlatformID(
                        ctx, {.channel_id = channel_id, .platform_message_id = platform_id}),
                    "{}: find by platform id", kPrefix);
  if (!row) return std::optional<projections::Message>();
  return std::optional(FromRow(*row));
}

Result<std::vector<std::string>> SqliteMessageProjectionRepository::FindDistinctLIDRemoteIDs(
    const Context& ctx, const std::string& channel_id) {
  TRY_ASSIGN_PREFIX(std::vector<std::string> ids,
                    store_.queries().ListLIDRemoteIDs(ctx, channel_id),
                    "{}: find distinct LID remote ids", kPrefix);
  return ids;
}

Result<bool> SqliteMessageProjectionRepository::InsertIfNew(const Context& ctx,
                                                            const projections::Message& m) {
  const std::int64_t now = Millis(clock_.Now());
  // The conflict clause covers only the channel and platform message id. A record that reuses a
  // row id under another platform message still fails as an error.
  const std::string sql = fmt::format(
      "INSERT INTO gateway_messages ({}) VALUES {} "
      "ON CONFLICT (channel_id, platform_message_id) DO NOTHING RETURNING id",
      kColumns, PlaceholderGroups(1, 15));
  TRY_ASSIGN_PREFIX(const bool inserted,
                    store_.DB().With(ctx,
                                     [&](sql::Connection& connection) -> Result<bool> {
                                       TRY_ASSIGN(sql::Statement statement,
                                                  connection.Prepare(ctx, sql));
                                       TRY(BindMessage(statement, 1, m, now));
                                       // RETURNING yields a row only for an insert that took
                                       // place, so the step's answer is the result: true for a new
                                       // row, false when the conflict clause skipped it.
                                       return statement.Step();
                                     }),
                    "{}: insert if new", kPrefix);
  return inserted;
}

Result<bool> SqliteMessageProjectionRepository::MarkAnnounced(const Context& ctx,
                                                              const std::string& channel_id,
                                                              const std::string& platform_id) {
  // Test and write are one statement, so of two calls for the same row only one can find
  // `announced_at` NULL and get the id back. A separate read before the update would leave a gap
  // between them.
  TRY_ASSIGN_PREFIX(const auto marked,
                    store_.DB().QueryRow<std::string>(
                        ctx,
                        "UPDATE gateway_messages SET announced_at = ?3 WHERE channel_id = ?1 AND "
                        "platform_message_id = ?2 AND announced_at IS NULL RETURNING id",
                        channel_id, platform_id, Millis(clock_.Now())),
                    "{}: mark announced", kPrefix);
  return marked.has_value();
}

Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::ListByRemote(
    const Context& ctx, const std::string& channel_id, const std::string& remote_id,
    const CursorOptions& options) {
  // A limit of -1 must not reach the query, since SQLite takes a negative LIMIT as no limit at
  // all.
  const std::int64_t limit = options.limit > 0 ? options.limit : 50;
  // A NULL ?3 turns the time condition off and gives the first page. With rows at 3000, 2000 and
  // 1000 and a limit of 2, the first page holds 3000 and 2000; passing 2000 as `before` then gives
  // 1000.
  const std::string sql = fmt::format(
      "SELECT {} FROM gateway_messages WHERE channel_id = ?1 AND remote_id = ?2 "
      "AND (?3 IS NULL OR occurred_at < ?3) ORDER BY occurred_at DESC, observed_at DESC LIMIT ?4",
      kColumns);
  // Declared outside the lambda because it is checked after With has returned. ReadRows gets it
  // besides returning the rows, so the rows must not be handed out before that check.
  Result<void> failure;
  TRY_ASSIGN_PREFIX(
      std::vector<projections::Message> rows,
      store_.DB().With(
          ctx,
          [&](sql::Connection& connection) -> Result<std::vector<projections::Message>> {
            TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
            TRY(statement.Bind(channel_id, remote_id, NullMillis(options.before), limit));
            return ReadRows(statement, failure, MessageFromStatement);
          }),
      "{}: list by remote", kPrefix);
  TRY(failure);
  return rows;
}

Result<std::vector<projections::Message>> SqliteMessageProjectionRepository::RewriteRemoteIDs(
    const Context& ctx, const std::string& channel_id,
    const std::map<std::string, std::string>& old_to_new) {
  std::vector<projections::Message> changed;
  // RETURNING gives the values after the update, so the records handed back already carry the new
  // address. Neither the version nor `observed_at` changes here.
  const std::string sql = fmt::format(
      "UPDATE gateway_messages SET remote_id = ?3 WHERE channel_id = ?1 AND remote_id = ?2 "
      "RETURNING {}",
      kColumns);
  // One statement per pair, in the key order of the map, so a later pair sees what an earlier one
  // wrote. With a to b and b to c, a row of a ends at c and is in the result twice, first with b
  // and then with c. Without a surrounding transaction, a failure leaves the earlier pairs
  // written.
  for (const auto& entry : old_to_new) {
    const std::string& from = entry.first;
    const std::string& to = entry.second;
    Result<void> failure;
    TRY_ASSIGN_PREFIX(
        std::vector<projections::Message> rows,
        store_.DB().With(
            ctx,
            [&](sql::Connection& connection) -> Result<std::vector<projections::Message>> {
              TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
              TRY(statement.Bind(channel_id, from, to));
              return ReadRows(statement, failure, MessageFromStatement);
            }),
        "{}: rewrite remote ids", kPrefix);
    TRY_PREFIX(failure, "{}: scan rewritten", kPrefix);
    changed.insert(changed.end(), rows.begin(), rows.end());
  }
  return changed;
}

Result<void> SqliteMessageProjectionRepository::Save(const Context& ctx,
                                                     const projections::Message& m) {
  const std::int64_t now = Millis(clock_.Now());
  // On an existing id only the listed columns take the record's values; the address, direction,
  // platform, sender and `occurred_at` stay as first stored, and so does the announcement mark. A
  // stored version of 4 becomes 5 whatever version the record holds, while a new row takes the
  // record's version.
  const std::string sql = fmt::format(
      "INSERT INTO gateway_messages ({}) VALUES {} ON CONFLICT (id) DO UPDATE SET "
      "content = excluded.content, delivered_at = excluded.delivered_at, "
      "seen_at = excluded.seen_at, edited_at = excluded.edited_at, "
      "deleted_at = excluded.deleted_at, observed_at = excluded.observed_at, "
      "version = gateway_messages.version + 1",
      kColumns, PlaceholderGroups(1, 15));
  TRY_PREFIX(store_.DB().With(ctx,
                              [&](sql::Connection& connection) -> Result<void> {
                                TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
                                TRY(BindMessage(statement, 1, m, now));
                                TRY(statement.Step());
                                return {};
                              }),
             "{}: save", kPrefix);
  return {};
}

namespace {

// Moves one receipt column forward, and the version with it even when the time stays.
Result<void> MoveReceipt(sql::Pool& db, const Context& ctx, std::string_view column,
                         const std::string& id, Time at) {
  // The column name is pasted into the SQL because a name cannot be bound; pass only fixed names,
  // as the two callers do. COALESCE is needed since SQLite's two-argument MAX is NULL when either
  // side is. From NULL, a time of 2000 stores 2000; a later call with 1500 keeps 2000, yet each
  // call raises the version. An unknown id changes nothing and is no error.
  return db.Exec(ctx,
                 fmt::format("UPDATE gateway_messages SET {0} = MAX(COALESCE({0}, ?2), ?2), "
                             "version = version + 1 WHERE id = ?1",
                             column),
                 id, Millis(at));
}

}  // namespace

Result<void> SqliteMessageProjectionRepository::UpdateDelivered(const Context& ctx,
                                                                const std::string& id, Time at) {
  TRY_PREFIX(MoveReceipt(store_.DB(), ctx, "delivered_at", id, at), "{}: update delivered",
             kPrefix);
  return {};
}

Result<void> SqliteMessageProjectionRepository::UpdateSeen(const Context& ctx,
                                                           const std::string& id, Time at) {
  // Moves `seen_at` alone: a message reported as seen does not get a delivery time from this.
  TRY_PREFIX(MoveReceipt(store_.DB(), ctx, "seen_at", id, at), "{}: update seen", kPrefix);
  return {};
}

Result<int> SqliteMessageProjectionRepository::UpsertAllIfNew(
    const Context& ctx, const std::vector<projections::Message>& messages) {
  if (messages.empty()) return 0;
  int inserted = 0;
  // 1200 messages go in as chunks of 500, 500 and 200. The clock is read once per chunk, so all
  // rows of a chunk share one `observed_at`.
  for (std::size_t begin = 0; begin < messages.size(); begin += kChunk) {
    const std::size_t count = std::min(kChunk, messages.size() - begin);
    const std::int64_t now = Millis(clock_.Now());
    // Built anew for each chunk because the number of placeholder groups follows `count`, which
    // can be smaller in the last one. If a batch names the same message twice, the first record
    // makes the row and the second is skipped and not counted.
    const std::string sql = fmt::format(
        "INSERT INTO gateway_messages ({}) VALUES {} "
        "ON CONFLICT (channel_id, platform_message_id) DO NOTHING RETURNING id",
        kColumns, PlaceholderGroups(count, 15));
    Result<int> chunk = store_.DB().With(ctx, [&](sql::Connection& connection) -> Result<int> {
      TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
      for (std::size_t i = 0; i < count; ++i) {
        TRY(BindMessage(statement, static_cast<int>(i * 15 + 1), messages[begin + i], now));
      }
      int rows = 0;
      // Each step that yields a row stands for one inserted message. A chunk of 500 with 20
      // already known gives 480 rows, and the loop has to run to the end to count them.
      while (true) {
        TRY_ASSIGN_PREFIX(const bool more, statement.Step(), "{}: rows err", kPrefix);
        if (!more) break;
        ++rows;
      }
      return rows;
    });
    if (!chunk) {
      return Fail(chunk.error().Wrap(fmt::format("{}: insert chunk if new", kPrefix)));
    }
    inserted += *chunk;
  }
  // Runs after all chunks, when each message has its row, and covers the skipped records too:
  // their receipts may be news for a row that was there before. For a row just inserted from the
  // same record it changes nothing.
  for (const projections::Message& m : messages) {
    if (!m.delivered_at && !m.seen_at) continue;
    // The row is found by channel and platform message id, as an older row keeps an id other than
    // the record's. CASE keeps the stored time when the record has none, since MAX with NULL would
    // erase it. Stored delivery 1000 and no seen time, merged with no delivery and seen 900, gives
    // 1000 and 900. Unlike the single receipt updates, this leaves the version alone.
    TRY_PREFIX(store_.DB().Exec(ctx,
                                "UPDATE gateway_messages SET "
                                "delivered_at = CASE WHEN ?3 IS NULL THEN delivered_at "
                                "ELSE MAX(COALESCE(delivered_at, ?3), ?3) END, "
                                "seen_at = CASE WHEN ?4 IS NULL THEN seen_at "
                                "ELSE MAX(COALESCE(seen_at, ?4), ?4) END "
                                "WHERE channel_id = ?1 AND platform_message_id = ?2",
                                m.channel_id, m.platform_message_id, NullMillis(m.delivered_at),
                                NullMillis(m.seen_at)),
               "{}: merge receipts", kPrefix);
  }
  // The difference between the two numbers is the count of records that were skipped as already
  // known.
  Log().Debug("messages inserted", {{"count", inserted}, {"batch_size", messages.size()}});
  return inserted;
}

}  // namespace ostrel::gateway
