/*
 * Keeps the chat rows of gateway_remotes and the group members of gateway_remote_memberships in
 * SQLite. Whole chat records are written through BindRemote in the order of kColumns and come back
 * through FromRow, in List by way of RemoteFromStatement. Incoming and historical messages move a
 * chat's preview forward, BackfillLastMessagePreview does so from the stored messages, and
 * RecomputePreviewIfLatest steps back when the previewed message goes. Replacing memberships
 * deletes first and then inserts, so it runs in InTx, which joins the transaction of the context
 * or begins its own.
 */
#include "gateway/channel/remote_repository.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "gateway/channel/statements.h"
#include "gateway/core/dbutil.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kPrefix = "sqlite remote projection repo";
// Rows per statement in UpsertAll and UpsertContactSnapshot. SQLite limits the parameters of one
// statement: a full chunk binds 500 x 18 = 9000 in the first and 500 x 8 = 4000 in the second, and
// every further bound column adds 500.
constexpr std::size_t kChunk = 500;
// Larger than kChunk because a membership binds five values: 2000 x 5 = 10000 parameters for a
// full chunk.
constexpr std::size_t kMembershipChunk = 2000;
// The order is shared knowledge: BindRemote binds by it, RemoteFromStatement reads indexes 0 to 17
// by it, and the 18 given to PlaceholderGroups is its length. A column added here must be added in
// all of them, or values land in the wrong columns.
constexpr std::string_view kColumns =
    "channel_id, remote_id, type, platform, name, avatar_url, is_blocked, pinned_at, archived, "
    "mute_expiration, marked_as_unread, unread_message_count, last_message_at, last_message_id, "
    "deleted_at, created_at, updated_at, version";
// Every column but the key and the creation time takes the new value.
constexpr std::string_view kSaveConflict =
    "ON CONFLICT (channel_id, remote_id) DO UPDATE SET type = excluded.type, "
    "platform = excluded.platform, name = excluded.name, avatar_url = excluded.avatar_url, "
    "is_blocked = excluded.is_blocked, pinned_at = excluded.pinned_at, "
    "archived = excluded.archived, mute_expiration = excluded.mute_expiration, "
    "marked_as_unread = excluded.marked_as_unread, "
    "unread_message_count = excluded.unread_message_count, "
    "last_message_at = excluded.last_message_at, last_message_id = excluded.last_message_id, "
    "deleted_at = excluded.deleted_at, updated_at = excluded.updated_at, "
    "version = gateway_remotes.version + 1";
// The preview moves only to a strictly later message.
constexpr std::string_view kMovePreview =
    "last_message_id = CASE WHEN last_message_at IS NULL OR last_message_at < ?4 THEN ?3 "
    "ELSE last_message_id END, "
    "last_message_at = CASE WHEN last_message_at IS NULL OR last_message_at < ?4 THEN ?4 "
    "ELSE last_message_at END";

using dbutil::BoolToInt;
using dbutil::IntToBool;
using dbutil::Millis;
using dbutil::NullMillis;
using dbutil::NullStr;
using dbutil::TimeFromMillis;
using dbutil::TimePtrFromMillis;

// Used for rows of the store's own queries as well as for those of List, so a chat looks the same
// whichever way it was read. A NULL avatar_url becomes an empty string, the counterpart of NullStr
// in BindRemote.
projections::Remote FromRow(const GatewayRemote& row) {
  return {.channel_id = row.channel_id,
          .remote_id = row.remote_id,
          .type = row.type,
          .platform = row.platform,
          .name = row.name,
          .avatar_url = row.avatar_url.value_or(""),
          .is_blocked = IntToBool(row.is_blocked),
          .pinned_at = TimePtrFromMillis(row.pinned_at),
          .archived = IntToBool(row.archived),
          .mute_expiration = TimePtrFromMillis(row.mute_expiration),
          .marked_as_unread = IntToBool(row.marked_as_unread),
          .unread_message_count = row.unread_message_count,
          .last_message_at = TimePtrFromMillis(row.last_message_at),
          .last_message_id = row.last_message_id,
          .deleted_at = TimePtrFromMillis(row.deleted_at),
          .created_at = TimeFromMillis(row.created_at),
          .updated_at = TimeFromMillis(row.updated_at),
          .version = row.version};
}

// Result columns count from 0 while parameters count from 1, so avatar_url is column 5 here and
// the sixth value in BindRemote. The optional types stand at the columns that may be NULL.
GatewayRemote RemoteFromStatement(const sql::Statement& s) {
  return {.channel_id = s.Get<std::string>(0),
          .remote_id = s.Get<std::string>(1),
          .type = s.Get<std::string>(2),
          .platform = s.Get<std::string>(3),
          .name = s.Get<std::string>(4),
          .avatar_url = s.Get<std::optional<std::string>>(5),
          .is_blocked = s.Get<std::int64_t>(6),
          .pinned_at = s.Get<std::optional<std::int64_t>>(7),
          .archived = s.Get<std::int64_t>(8),
          .mute_expiration = s.Get<std::optional<std::int64_t>>(9),
          .marked_as_unread = s.Get<std::int64_t>(10),
          .unread_message_count = s.Get<std::int64_t>(11),
          .last_message_at = s.Get<std::optional<std::int64_t>>(12),
          .last_message_id = s.Get<std::optional<std::string>>(13),
          .deleted_at = s.Get<std::optional<std::int64_t>>(14),
          .created_at = s.Get<std::int64_t>(15),
          .updated_at = s.Get<std::int64_t>(16),
          .version = s.Get<std::int64_t>(17)};
}

// Binds the eighteen columns of one record from ?first on.
Result<void> BindRemote(sql::Statement& s, int first, const projections::Remote& r,
                        std::int64_t now) {
  // Moves on with each bind, so the order of the lines below is the order of kColumns. In a chunk
  // the second record starts at 19 and takes ?19 to ?36. The first bind that fails ends the call.
  int at = first;
  TRY(s.BindAt(at++, r.channel_id));
  TRY(s.BindAt(at++, r.remote_id));
  TRY(s.BindAt(at++, r.type));
  TRY(s.BindAt(at++, r.platform));
  TRY(s.BindAt(at++, r.name));
  TRY(s.BindAt(at++, NullStr(r.avatar_url)));
  TRY(s.BindAt(at++, BoolToInt(r.is_blocked)));
  TRY(s.BindAt(at++, NullMillis(r.pinned_at)));
  TRY(s.BindAt(at++, BoolToInt(r.archived)));
  TRY(s.BindAt(at++, NullMillis(r.mute_expiration)));
  TRY(s.BindAt(at++, BoolToInt(r.marked_as_unread)));
  TRY(s.BindAt(at++, r.unread_message_count));
  TRY(s.BindAt(at++, NullMillis(r.last_message_at)));
  TRY(s.BindAt(at++, r.last_message_id));
  TRY(s.BindAt(at++, NullMillis(r.deleted_at)));
  TRY(s.BindAt(at++, Millis(r.created_at)));
  // The time of the write, not r.updated_at, which is ignored.
  TRY(s.BindAt(at++, now));
  // Counts only when the row is new. On a conflict kSaveConflict adds one to the stored version
  // instead: a record with version 3 saved over a stored 7 leaves 8.
  TRY(s.BindAt(at++, r.version));
  return {};
}

// One member with its group, so that members of many groups can be cut into chunks. `row` points
// into the map passed to BulkUpdateMemberships and is valid only as long as that map.
struct FlatMember {
  std::string group_id;
  const MembershipRow* row;
};

}  // namespace

// Runs `work` as one unit. If the context already belongs to a transaction, `work` joins it and
// the commit is left to whoever began it; otherwise a transaction is begun and committed here.
template <typename Work>
Result<void> SqliteRemoteProjectionRepository::InTx(const Context& ctx, Work work) {
  if (store_.DB().Joined(ctx) != nullptr) return work(ctx);
  TRY_ASSIGN_PREFIX(sql::Transaction transaction, store_.DB().Begin(ctx), "{}: begin tx", kPrefix);
  // `work` must use the context it is given, not the outer one, or its statements would not belong
  // to this transaction. An error returns before the commit and keeps the prefix that `work` put
  // on it.
  TRY(work(ctx.WithTransaction(&transaction)));
  TRY_PREFIX(transaction.Commit(), "{}: commit tx", kPrefix);
  return {};
}

Result<void> SqliteRemoteProjectionRepository::AddMember(const Context& ctx,
                                                         const std::string& channel_id,
                                                         const std::string& group_id,
                                                         const MembershipRow& member) {
  TRY_PREFIX(store_.queries().UpsertGatewayMembership(ctx, {.channel_id = channel_id,
                                                            .group_id = group_id,
                                                            .member_id = member.member_id,
                                                            .is_admin = BoolToInt(member.is_admin),
                                                            .joined_at = Millis(member.joined_at)}),
             "{}: add member", kPrefix);
  return {};
}

Result<void> SqliteRemoteProjectionRepository::RemoveMember(const Context& ctx,
                                                            const std::string& channel_id,
                                                            const std::string& group_id,
                                                            const std::string& member_id) {
  TRY_PREFIX(store_.queries().DeleteGatewayMembership(
                 ctx, {.channel_id = channel_id, .group_id = group_id, .member_id = member_id}),
             "{}: remove member", kPrefix);
  return {};
}

// Moves the preview if the message is strictly later, and adds one to the unread count for a
// received one. The count does not depend on the preview: with a preview at 1000, a received
// message from 900 leaves the preview alone but still counts as unread. A chat without a row is
// not created.
Result<void> SqliteRemoteProjectionRepository::ApplyLatestMessage(const Context& ctx,
                                                                  const projections::Message& m) {
  // SQLite evaluates the right-hand sides against the row as it was, so both CASE expressions of
  // kMovePreview compare with the old last_message_at. The numbering matters too: ?3 and ?4 inside
  // kMovePreview are the message's identifier and time.
  TRY_PREFIX(store_.DB().Exec(ctx,
                              fmt::format("UPDATE gateway_remotes SET {}, unread_message_count = "
                                          "unread_message_count + ?5, updated_at = ?6 "
                                          "WHERE channel_id = ?1 AND remote_id = ?2",
                                          kMovePreview),
                              m.channel_id, m.remote_id, m.id, Millis(m.occurred_at),
                              m.direction == "RECEIVED" ? 1 : 0, Millis(clock_.Now())),
             "{}: apply latest message", kPrefix);
  return {};
}

// Unlike ApplyLatestMessage this leaves the unread count alone, so importing old messages makes no
// chat unread.
Result<void> SqliteRemoteProjectionRepository::ApplyHistoricalMessages(
    const Context& ctx, const std::vector<projections::Message>& messages) {
  // ?5 is the update time here but the unread step in ApplyLatestMessage; only ?1 to ?4 mean the
  // same in both.
  const std::string sql = fmt::format(
      "UPDATE gateway_remotes SET {}, updated_at = ?5 WHERE channel_id = ?1 AND remote_id = ?2",
      kMovePreview);
  // The preview only moves to a strictly later message, so of each chat's messages only the first
  // of the latest can move it: one statement a chat rather than one a message.
  std::map<std::pair<std::string_view, std::string_view>, const projections::Message*> latest;
  for (const projections::Message& m : messages) {
    // A reference to the map's slot, which starts as null for a chat seen for the first time. The
    // keys are views into `messages`, which outlives the map.
    const projections::Message*& best = latest[{m.channel_id, m.remote_id}];
    // Strictly later, so the first of equal times stays: for times 5, 9, 9 the second message is
    // chosen, just as applying them in turn would do.
    if (best == nullptr || best->occurred_at < m.occurred_at) best = &m;
  }
  for (const auto& [chat, m] : latest) {
    TRY_PREFIX(store_.DB().Exec(ctx, sql, m->channel_id, m->remote_id, m->id,
                                Millis(m->occurred_at), Millis(clock_.Now())),
               "{}: apply historical message", kPrefix);
  }
  return {};
}

// Sets the preview of a channel's chats from the messages already stored, for chats with no
// preview or with one older than their newest message. A chat with no undeleted message has no row
// in `newest`, so it is not touched and its preview is not cleared. Running it again changes
// nothing unless a later message has been stored since.
Result<void> SqliteRemoteProjectionRepository::BackfillLastMessagePreview(
    const Context& ctx, const std::string& channel_id) {
  // Deleted messages never become a preview again.
  TRY_PREFIX(
      store_.DB().Exec(
          ctx,
          "WITH newest AS (SELECT remote_id, MAX(occurred_at) AS at FROM gateway_messages "
          "WHERE channel_id = ?1 AND deleted_at IS NULL GROUP BY remote_id) "
          "UPDATE gateway_remotes SET last_message_at = newest.at, "
          "last_message_id = (SELECT m.id FROM gateway_messages m WHERE m.channel_id = ?1 "
          "AND m.remote_id = gateway_remotes.remote_id AND m.deleted_at IS NULL "
          "ORDER BY m.occurred_at DESC LIMIT 1), updated_at = ?2 "
          "FROM newest WHERE gateway_remotes.channel_id = ?1 "
          "AND gateway_remotes.remote_id = newest.remote_id "
          "AND (gateway_remotes.last_message_at IS NULL OR gateway_remotes.last_message_at < "
          "newest.at)",
          channel_id, Millis(clock_.Now())),
      "{}: backfill last message preview", kPrefix);
  return {};
}

// Acts only while `expected_id` is still the chat's preview; if another message has taken its
// place, no row matches. Otherwise the newest remaining message that is not deleted takes over.
// When there is none, both subqueries give NULL and the chat is left without a preview, which lets
// the next message of whatever time become it.
Result<void> SqliteRemoteProjectionRepository::RecomputePreviewIfLatest(
    const Context& ctx, const std::string& channel_id, const std::string& remote_id,
    const std::string& expected_id) {
  // The message being deleted is left out by name: its row may not be marked deleted yet.
  TRY_PREFIX(store_.DB().Exec(
                 ctx,
                 "UPDATE gateway_remotes SET "
                 "last_message_id = (SELECT m.id FROM gateway_messages m WHERE m.channel_id = ?1 "
                 "AND m.remote_id = ?2 AND m.deleted_at IS NULL AND m.id <> ?3 "
                 "ORDER BY m.occurred_at DESC LIMIT 1), "
                 "last_message_at = (SELECT m.occurred_at FROM gateway_messages m "
                 "WHERE m.channel_id = ?1 AND m.remote_id = ?2 AND m.deleted_at IS NULL "
                 "AND m.id <> ?3 ORDER BY m.occurred_at DESC LIMIT 1), updated_at = ?4 "
                 "WHERE channel_id = ?1 AND remote_id = ?2 AND last_message_id = ?3",
                 channel_id, remote_id, expected_id, Millis(clock_.Now())),
             "{}: recompute preview if latest", kPrefix);
  return {};
}

Result<std::optional<projections::Remote>> SqliteRemoteProjectionRepository::Find(
    const Context& ctx, const std::string& channel_id, const std::string& remote_id) {
  TRY_ASSIGN_PREFIX(
      const std::optional<GatewayRemote> row,
      store_.queries().GetGatewayRemote(ctx, {.channel_id = channel_id, .remote_id = remote_id}),
      "{}: find", kPrefix);
  // A chat that is not there is an empty optional, not an error.
  if (!row) return std::optional<projections::Remote>();
  return std::optional(FromRow(*row));
}

Result<std::map<std::string, projections::Remote>>
SqliteRemoteProjectionRepository::FindAllByChannel(const Context& ctx,
                                                   const std::string& channel_id) {
  TRY_ASSIGN_PREFIX(const std::vector<GatewayRemote> rows,
                    store_.queries().ListGatewayRemotesByChannel(ctx, channel_id),
                    "{}: find all by channel", kPrefix);
  // Keyed by remote_id alone, which is enough within one channel: the conflict target (channel_id,
  // remote_id) needs a unique index, so emplace meets no duplicate.
  std::map<std::string, projections::Remote> remotes;
  for (const GatewayRemote& row : rows) remotes.emplace(row.remote_id, FromRow(row));
  return remotes;
}

// True when this call made the row, false when one was already there, which is then left untouched
// with its version.
Result<bool> SqliteRemoteProjectionRepository::InsertIfNew(const Context& ctx,
                                                           const projections::Remote& r) {
  projections::Remote row = r;
  // Done on a copy, as `r` is const. The row starts without a message identifier whatever `r`
  // holds; the other fields are bound as given.
  row.last_message_id.reset();
  const std::string sql = fmt::format(
      "INSERT INTO gateway_remotes ({}) VALUES {} ON CONFLICT (channel_id, remote_id) DO NOTHING "
      "RETURNING remote_id",
      kColumns, PlaceholderGroups(1, 18));
  TRY_ASSIGN_PREFIX(const bool inserted,
                    store_.DB().With(ctx,
                                     [&](sql::Connection& connection) -> Result<bool> {
                                       TRY_ASSIGN(sql::Statement statement,
                                                  connection.Prepare(ctx, sql));
                                       TRY(BindRemote(statement, 1, row, Millis(clock_.Now())));
                                       // RETURNING yields a row only for an actual insert, and DO
                                       // NOTHING yields none, so whether a row came is the answer.
                                       return statement.Step();
                                     }),
                    "{}: insert if new", kPrefix);
  return inserted;
}

// The chats of a channel, latest message first. An empty type or search matches all chats. The
// cursor is the last_message_at of the last chat already seen and is compared strictly, so a chat
// with exactly that time does not come again.
Result<std::vector<projections::Remote>> SqliteRemoteProjectionRepository::List(
    const Context& ctx, const std::string& channel_id, const ListOptions& options) {
  // Every condition is always present and switched off by its own parameter, so the statement's
  // text never depends on the input.
  const std::string sql = fmt::format(
      "SELECT {} FROM gateway_remotes WHERE channel_id = ?1 "
      "AND (?2 = '' OR type = ?2) AND (?3 = '' OR name LIKE '%' || ?3 || '%') "
      "AND (?4 = 0 OR pinned_at IS NOT NULL) AND (?5 IS NULL OR last_message_at < ?5) "
      "ORDER BY last_message_at DESC LIMIT ?6",
      kColumns);
  // The query is prefixed; a failure while reading its rows comes back as the engine gave it.
  Result<void> reading;
  TRY_ASSIGN_PREFIX(
      std::vector<projections::Remote> remotes,
      store_.DB().With(
          ctx,
          [&](sql::Connection& connection) -> Result<std::vector<projections::Remote>> {
            TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
            // Bound in the order ?1 to ?6, which must follow the numbers in the text above. A
            // limit of zero or below becomes 50.
            TRY(statement.Bind(channel_id, options.type, options.search,
                               BoolToInt(options.only_pinned), NullMillis(options.cursor),
                               static_cast<std::int64_t>(options.limit > 0 ? options.limit : 50)));
            return ReadRows(statement, reading,
                            [](sql::Statement& row) { return FromRow(RemoteFromStatement(row)); });
          }),
      "{}: list", kPrefix);
  // Checked after the prefixed part and before returning, since a failure between two rows would
  // otherwise pass for a shorter list.
  TRY(reading);
  return remotes;
}

Result<void> SqliteRemoteProjectionRepository::ResetUnreadCount(const Context& ctx,
                                                                const std::string& channel_id,
                                                                const std::string& remote_id) {
  TRY_PREFIX(store_.queries().ResetGatewayRemoteUnread(ctx, {.updated_at = Millis(clock_.Now()),
                                                             .channel_id = channel_id,
                                                             .remote_id = remote_id}),
             "{}: reset unread count", kPrefix);
  return {};
}

// Inserts the record or overwrites the stored one as a whole. Flags, unread count and preview are
// replaced too, so a caller that wants to change one field must start from the current record, or
// it puts old values back.
Result<void> SqliteRemoteProjectionRepository::Save(const Context& ctx,
                                                    const projections::Remote& r) {
  const std::string sql = fmt::format("INSERT INTO gateway_remotes ({}) VALUES {} {}", kColumns,
                                      PlaceholderGroups(1, 18), kSaveConflict);
  TRY_PREFIX(
      RunStatement(store_.DB(), ctx, sql,
                   [&](sql::Statement& s) { return BindRemote(s, 1, r, Millis(clock_.Now())); }),
      "{}: save", kPrefix);
  return {};
}

Result<void> SqliteRemoteProjectionRepository::UpdateAvatar(const Context& ctx,
                                                            const std::string& channel_id,
                                                            const std::string& remote_id,
                                                            const std::string& avatar_url) {
  // The address is passed on without NullStr, unlike in BindRemote; a reader sees an empty string
  // for an empty or a NULL one through FromRow.
  TRY_PREFIX(store_.queries().UpdateGatewayRemoteAvatar(ctx, {.avatar_url = avatar_url,
                                                              .updated_at = Millis(clock_.Now()),
                                                              .channel_id = channel_id,
                                                              .remote_id = remote_id}),
             "{}: update avatar", kPrefix);
  return {};
}

// Save for many records, with one statement per chunk. The chunks are not tied together here: when
// one fails, the call ends, and those before it are undone only if the caller's context carries a
// transaction.
Result<void> SqliteRemoteProjectionRepository::UpsertAll(
    const Context& ctx, const std::vector<projections::Remote>& remotes) {
  if (remotes.empty()) return {};
  for (std::size_t begin = 0; begin < remotes.size(); begin += kChunk) {
    // The last chunk may be shorter: 1200 records go as 500, 500 and 200. The text is built from
    // this count, so placeholders and binds agree.
    const std::size_t count = std::min(kChunk, remotes.size() - begin);
    // Read once per chunk, so its rows share one update time.
    const std::int64_t now = Millis(clock_.Now());
    const std::string sql = fmt::format("INSERT INTO gateway_remotes ({}) VALUES {} {}", kColumns,
                                        PlaceholderGroups(count, 18), kSaveConflict);
    TRY_PREFIX(
        RunStatement(store_.DB(), ctx, sql,
                     [&](sql::Statement& s) -> Result<void> {
                       for (std::size_t i = 0; i < count; ++i) {
                         // Record i of the chunk starts at i * 18 + 1, so 1, 19, 37 and so on,
                         // matching the groups that PlaceholderGroups numbers from 1.
                         TRY(BindRemote(s, static_cast<int>(i * 18 + 1), remotes[begin + i], now));
                       }
                       return {};
                     }),
        "{}: upsert chunk", kPrefix);
  }
  Log().Debug("remotes upserted", {{"count", remotes.size()}});
  return {};
}

// Brings in names and avatars without disturbing what is known of a chat. For an existing row only
// name, avatar, update time and version change; type, platform, pin, archive, mute, unread count
// and preview stay. That is the difference from UpsertAll, which would overwrite them with the
// values of the records.
Result<void> SqliteRemoteProjectionRepository::UpsertContactSnapshot(
    const Context& ctx, const std::vector<projections::Remote>& remotes) {
  if (remotes.empty()) return {};
  for (std::size_t begin = 0; begin < remotes.size(); begin += kChunk) {
    const std::size_t count = std::min(kChunk, remotes.size() - begin);
    const std::int64_t now = Millis(clock_.Now());
    std::string values;
    for (std::size_t i = 0; i < count; ++i) {
      // The offset before the record's first parameter: the second record has 8 and takes ?9 to
      // ?16. The binding loop below computes it the same way, and the two must stay alike.
      const int n = static_cast<int>(i * 8);
      if (i > 0) values += ",";
      // The ninth value is the literal version 1 of a new row, so it needs no parameter; columns
      // not named in the INSERT get their table defaults.
      values += fmt::format("(?{},?{},?{},?{},?{},?{},?{},?{},1)", n + 1, n + 2, n + 3, n + 4,
                            n + 5, n + 6, n + 7, n + 8);
    }
    const std::string sql = fmt::format(
        "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, name, avatar_url, "
        "created_at, updated_at, version) VALUES {} ON CONFLICT (channel_id, remote_id) DO "
        "UPDATE SET name = excluded.name, avatar_url = excluded.avatar_url, "
        "updated_at = excluded.updated_at, version = gateway_remotes.version + 1",
        values);
    TRY_PREFIX(RunStatement(store_.DB(), ctx, sql,
                            [&](sql::Statement& s) -> Result<void> {
                              for (std::size_t i = 0; i < count; ++i) {
                                const projections::Remote& r = remotes[begin + i];
                                const int n = static_cast<int>(i * 8);
                                TRY(s.BindAt(n + 1, r.channel_id));
                                TRY(s.BindAt(n + 2, r.remote_id));
                                TRY(s.BindAt(n + 3, r.type));
                                TRY(s.BindAt(n + 4, r.platform));
                                TRY(s.BindAt(n + 5, r.name));
                                TRY(s.BindAt(n + 6, NullStr(r.avatar_url)));
                                // Used for new rows only, as the conflict clause leaves created_at
                                // out.
                                TRY(s.BindAt(n + 7, Millis(r.created_at)));
                                TRY(s.BindAt(n + 8, now));
                              }
                              return {};
                            }),
               "{}: upsert contact snapshot chunk", kPrefix);
  }
  Log().Debug("remotes contact snapshot upserted", {{"count", remotes.size()}});
  return {};
}

// Replaces the members of one group by the given list. Delete and insert share a transaction, so a
// failed insert does not by itself commit a group that has lost its members.
Result<void> SqliteRemoteProjectionRepository::UpdateMembership(
    const Context& ctx, const std::string& channel_id, const std::string& group_id,
    const std::vector<MembershipRow>& members) {
  return InTx(ctx, [&](const Context& tx) -> Result<void> {
    TRY_PREFIX(store_.queries().DeleteGatewayMembershipsByGroup(
                   tx, {.channel_id = channel_id, .group_id = group_id}),
               "{}: delete memberships", kPrefix);
    // An empty list empties the group. The return leaves only the lambda, so InTx still commits
    // the delete; an INSERT without value groups would not be valid SQL.
    if (members.empty()) return {};
    const std::string sql = fmt::format(
        "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, is_admin, "
        "joined_at) VALUES {} ON CONFLICT (channel_id, group_id, member_id) DO UPDATE SET "
        "is_admin = excluded.is_admin, joined_at = excluded.joined_at",
        PlaceholderGroups(members.size(), 5));
    TRY_PREFIX(RunStatement(store_.DB(), tx, sql,
                            [&](sql::Statement& s) -> Result<void> {
                              for (std::size_t i = 0; i < members.size(); ++i) {
                                // Five parameters a member: the third member has offset 10 and
                                // takes ?11 to ?15. If a member is listed twice, the later entry
                                // gives both the admin flag and the join time.
                                const int n = static_cast<int>(i * 5);
                                TRY(s.BindAt(n + 1, channel_id));
                                TRY(s.BindAt(n + 2, group_id));
                                TRY(s.BindAt(n + 3, members[i].member_id));
                                TRY(s.BindAt(n + 4, BoolToInt(members[i].is_admin)));
                                TRY(s.BindAt(n + 5, Millis(members[i].joined_at)));
                              }
                              return {};
                            }),
               "{}: insert memberships", kPrefix);
    return {};
  });
}

// Replaces the memberships of the whole channel, so a group missing from `groups` ends up without
// members.
Result<void> SqliteRemoteProjectionRepository::BulkUpdateMemberships(
    const Context& ctx, const std::string& channel_id,
    const std::map<std::string, std::vector<MembershipRow>>& groups) {
  // An empty map changes nothing, since it returns before the delete. A map whose groups are all
  // empty does go on: it clears the channel and inserts nothing.
  if (groups.empty()) return {};
  std::vector<FlatMember> flat;
  for (const auto& [group, members] : groups) {
    // Flattened so that a chunk can span groups: a thousand groups of three members need two
    // statements, of 2000 and 1000 rows, rather than a thousand.
    for (const MembershipRow& member : members) flat.push_back({group, &member});
  }
  return InTx(ctx, [&](const Context& tx) -> Result<void> {
    TRY_PREFIX(store_.queries().DeleteGatewayMembershipsByChannel(tx, channel_id),
               "{}: bulk delete memberships", kPrefix);
    // All chunks run within the transaction of the delete, so a failure in a later one also keeps
    // the earlier ones from being committed here.
    for (std::size_t begin = 0; begin < flat.size(); begin += kMembershipChunk) {
      const std::size_t count = std::min(kMembershipChunk, flat.size() - begin);
      // A member listed twice keeps the first join time.
      const std::string sql = fmt::format(
          "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, is_admin, "
          "joined_at) VALUES {} ON CONFLICT (channel_id, group_id, member_id) DO UPDATE SET "
          "is_admin = excluded.is_admin",
          PlaceholderGroups(count, 5));
      TRY_PREFIX(RunStatement(store_.DB(), tx, sql,
                              [&](sql::Statement& s) -> Result<void> {
                                for (std::size_t i = 0; i < count; ++i) {
                                  const FlatMember& m = flat[begin + i];
                                  const int n = static_cast<int>(i * 5);
                                  TRY(s.BindAt(n + 1, channel_id));
                                  TRY(s.BindAt(n + 2, m.group_id));
                                  TRY(s.BindAt(n + 3, m.row->member_id));
                                  // For a member listed twice in a group the last admin flag wins,
                                  // even though the join time stays that of the first entry.
                                  TRY(s.BindAt(n + 4, BoolToInt(m.row->is_admin)));
                                  TRY(s.BindAt(n + 5, Millis(m.row->joined_at)));
                                }
                                return {};
                              }),
                 "{}: bulk insert memberships", kPrefix);
    }
    return {};
  });
}

}  // namespace ostrel::gateway
