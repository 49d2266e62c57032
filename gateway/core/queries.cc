/*
 * Runs the gateway's SQL against its channels, messages, remotes, memberships and events, and
 * publishes a table of further statements for the daemon. Each gateway statement is a constant
 * near the top, and the method of the same name hands it to the pool with its parameters in ?1, ?2
 * order. Lookups that return whole rows also pass a reader function, which turns a result row into
 * a struct by column position. The column lists, the readers and the struct fields therefore form
 * one chain that has to change together. No state is kept between calls apart from the pool
 * pointer, and pool errors pass through to the caller.
 */
#include "gateway/core/queries.h"

namespace ostrel::gateway {
namespace {

// These lists are macros because adjacent string literals join at compile time, which string_view
// constants can't do. Their order is a contract with the reader functions below: the first name is
// column 0, so here status is column 6 and status_at column 11. Add a new column at the end, then
// extend the reader and the struct in the same place.
#define CHANNEL_COLUMNS                                                                          \
  "id, owner_id, platform, name, owner_remote_id, credentials, status, created_at, updated_at, " \
  "version, device_jid, status_at"
// ReadMessage reads these by position, from id at 0 to version at 14. The four times from
// delivered_at to deleted_at, columns 10 to 13, are the ones it accepts as NULL.
#define MESSAGE_COLUMNS                                                                     \
  "id, channel_id, remote_id, platform_message_id, direction, platform, sender_remote_id, " \
  "content, occurred_at, observed_at, delivered_at, seen_at, edited_at, deleted_at, version"
// ReadRemote reads these by position, 0 to 17. A remote has no identifier of its own: channel_id
// and remote_id together select it in the statements below, so both come first.
#define REMOTE_COLUMNS                                                                          \
  "channel_id, remote_id, type, platform, name, avatar_url, is_blocked, pinned_at, archived, "  \
  "mute_expiration, marked_as_unread, unread_message_count, last_message_at, last_message_id, " \
  "deleted_at, created_at, updated_at, version"

// The leading "-- name:" line is an SQL comment and travels with the statement text. Its closing
// \n is essential here and in the constants that follow: without it the SELECT would belong to the
// comment and nothing would run.
constexpr std::string_view kCountGatewayChannelsByOwner =
    "-- name: CountGatewayChannelsByOwner :one\n"
    "SELECT count(*) AS total FROM gateway_channels WHERE owner_id = ?1 AND status != ?2";
// Removes the row itself, unlike the status filter in the lookups below, which only hides channels
// that carry the deleted status. The statement names this one table; memberships have their own
// delete by channel.
constexpr std::string_view kDeleteGatewayChannel =
    "-- name: DeleteGatewayChannel :exec\n"
    "DELETE FROM gateway_channels WHERE id = ?1";
constexpr std::string_view kDeleteGatewayMembership =
    "-- name: DeleteGatewayMembership :exec\n"
    "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1 AND group_id = ?2 "
    "AND member_id = ?3";
constexpr std::string_view kDeleteGatewayMembershipsByChannel =
    "-- name: DeleteGatewayMembershipsByChannel :exec\n"
    "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1";
constexpr std::string_view kDeleteGatewayMembershipsByGroup =
    "-- name: DeleteGatewayMembershipsByGroup :exec\n"
    "DELETE FROM gateway_remote_memberships WHERE channel_id = ?1 AND group_id = ?2";
// Has no status filter, so a channel marked as deleted is still found by its id. The lookups by
// name and by owner and platform do leave such channels out.
constexpr std::string_view kGetGatewayChannel =
    "-- name: GetGatewayChannel :one\n"
    "SELECT " CHANNEL_COLUMNS " FROM gateway_channels WHERE id = ?1";
constexpr std::string_view kGetGatewayChannelByName =
    "-- name: GetGatewayChannelByName :one\n"
    "SELECT " CHANNEL_COLUMNS " FROM gateway_channels WHERE name = ?1 AND status != ?2 LIMIT 1";
// Several channels may match, and the sort decides which one is returned: with matches created at
// 100 and 200, the descending order puts 200 first and LIMIT 1 keeps just that row.
constexpr std::string_view kGetGatewayChannelByOwnerPlatform =
    "-- name: GetGatewayChannelByOwnerPlatform :one\n"
    "SELECT " CHANNEL_COLUMNS
    " FROM gateway_channels WHERE owner_id = ?1 AND platform = ?2 AND status != ?3 "
    "ORDER BY created_at DESC LIMIT 1";
constexpr std::string_view kGetGatewayMessage =
    "-- name: GetGatewayMessage :one\n"
    "SELECT " MESSAGE_COLUMNS " FROM gateway_messages WHERE id = ?1";
// The platform's message id is looked up within one channel, so the same id in another channel
// doesn't match. With no LIMIT or ORDER BY, the statement expresses no preference should the pair
// ever match more than one row.
constexpr std::string_view kGetGatewayMessageByPlatformID =
    "-- name: GetGatewayMessageByPlatformID :one\n"
    "SELECT " MESSAGE_COLUMNS
    " FROM gateway_messages WHERE channel_id = ?1 AND platform_message_id = ?2";
constexpr std::string_view kGetGatewayRemote =
    "-- name: GetGatewayRemote :one\n"
    "SELECT " REMOTE_COLUMNS " FROM gateway_remotes WHERE channel_id = ?1 AND remote_id = ?2";
// The LEFT JOIN keeps the remote even when its channel row is gone; an inner join would make the
// remote look missing. The owner would then be NULL, so COALESCE turns it into '' and
// ReadRemoteAggregate can read column 10 as a plain string. Both tables have columns such as
// platform and version, hence the r. and c. prefixes and a written-out list in place of
// REMOTE_COLUMNS.
constexpr std::string_view kGetGatewayRemoteAggregate =
    "-- name: GetGatewayRemoteAggregate :one\n"
    "SELECT r.type, r.platform, r.deleted_at, r.pinned_at, r.archived, r.mute_expiration, "
    "r.marked_as_unread, r.created_at, r.updated_at, r.version, COALESCE(c.owner_id, '') "
    "FROM gateway_remotes r LEFT JOIN gateway_channels c ON c.id = r.channel_id "
    "WHERE r.channel_id = ?1 AND r.remote_id = ?2";
// The test on owner_remote_id leaves out channels that have a matching status but no owner remote
// yet. A NULL there is dropped too, since comparing NULL with '' is never true in SQL.
constexpr std::string_view kListActiveGatewayChannels =
    "-- name: ListActiveGatewayChannels :many\n"
    "SELECT " CHANNEL_COLUMNS
    " FROM gateway_channels WHERE status IN (?1, ?2) AND owner_remote_id != '' "
    "ORDER BY created_at ASC";
// Wider than the active list in two ways: it takes a third status and it doesn't ask for an owner
// remote. A connecting channel whose owner_remote_id is '' appears here but not there.
constexpr std::string_view kListStartedGatewayChannels =
    "-- name: ListStartedGatewayChannels :many\n"
    "SELECT " CHANNEL_COLUMNS
    " FROM gateway_channels WHERE status IN (?1, ?2, ?3) ORDER BY created_at ASC";
// The comparison drops both '' and NULL, because NULL != '' isn't true in SQL. That is what lets
// the method read the column as a plain string although device_jid is optional in GatewayChannel.
constexpr std::string_view kListGatewayChannelDevices =
    "-- name: ListGatewayChannelDevices :many\n"
    "SELECT device_jid FROM gateway_channels WHERE device_jid != ''";
// Touches device_jid alone, leaving version and updated_at as they were. It doesn't check whether
// another channel already records the same device; ReleaseGatewayChannelDevice is the statement
// that clears those.
constexpr std::string_view kUpdateGatewayChannelDevice =
    "-- name: UpdateGatewayChannelDevice :exec\n"
    "UPDATE gateway_channels SET device_jid = ?2 WHERE id = ?1";
// Writes '' rather than NULL, the value that stands for a channel with no device, so the device
// list skips it. If channels A and B both record device X, releasing X except for B empties A and
// leaves B alone; when no row but the excepted one holds the device, nothing changes.
constexpr std::string_view kReleaseGatewayChannelDevice =
    "-- name: ReleaseGatewayChannelDevice :exec\n"
    "UPDATE gateway_channels SET device_jid = '' WHERE device_jid = ?1 AND id != ?2";
// The numbers follow the order of the Params struct, not the order in the text: OFFSET is ?3 and
// LIMIT is ?4. With off 20 and lim 10 the page holds the 21st to 30th newest channels.
constexpr std::string_view kListGatewayChannelsByOwner =
    "-- name: ListGatewayChannelsByOwner :many\n"
    "SELECT " CHANNEL_COLUMNS
    " FROM gateway_channels WHERE owner_id = ?1 AND status != ?2 "
    "ORDER BY created_at DESC LIMIT ?4 OFFSET ?3";
constexpr std::string_view kListGatewayRemotesByChannel =
    "-- name: ListGatewayRemotesByChannel :many\n"
    "SELECT " REMOTE_COLUMNS " FROM gateway_remotes WHERE channel_id = ?1";
// Reads gateway_messages, not gateway_remotes, so it also finds identifiers that have messages but
// no remote row. DISTINCT matters because a remote normally appears in many messages: three
// messages from one such remote give one result.
constexpr std::string_view kListLIDRemoteIDs =
    "-- name: ListLIDRemoteIDs :many\n"
    "SELECT DISTINCT remote_id FROM gateway_messages WHERE channel_id = ?1 "
    "AND remote_id LIKE '%@lid'";
// Clears the counter and the manual unread mark in one statement, so no reader sees one reset
// without the other. The remote's version stays as it is.
constexpr std::string_view kResetGatewayRemoteUnread =
    "-- name: ResetGatewayRemoteUnread :exec\n"
    "UPDATE gateway_remotes SET unread_message_count = 0, marked_as_unread = 0, updated_at = ?1 "
    "WHERE channel_id = ?2 AND remote_id = ?3";
constexpr std::string_view kUpdateGatewayRemoteAvatar =
    "-- name: UpdateGatewayRemoteAvatar :exec\n"
    "UPDATE gateway_remotes SET avatar_url = ?1, updated_at = ?2 "
    "WHERE channel_id = ?3 AND remote_id = ?4";
// The conflict target names three columns, and the engine accepts it only if a unique index or
// primary key covers exactly those. Adding a member twice therefore leaves one row, holding the
// is_admin and joined_at of the later call.
constexpr std::string_view kUpsertGatewayMembership =
    "-- name: UpsertGatewayMembership :exec\n"
    "INSERT INTO gateway_remote_memberships (channel_id, group_id, member_id, is_admin, joined_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (channel_id, group_id, member_id) "
    "DO UPDATE SET is_admin = excluded.is_admin, joined_at = excluded.joined_at";
// The id decides whether an event is new. A second insert with the same id is dropped without an
// error, even if its payload differs, so a repeated call doesn't create a second event.
constexpr std::string_view kInsertEvent =
    "-- name: InsertEvent :exec\n"
    "INSERT INTO shared_events (id, name, entity_id, owner_id, payload, source, occurred_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO NOTHING";

using sql::Statement;

// Takes columns by index in the order of CHANNEL_COLUMNS and fills the struct in field order, so
// all three must agree. The compiler catches a swap between text and integer columns, but not
// between two of the same type: exchanging indexes 1 and 3 would build and put the name into
// owner_id.
GatewayChannel ReadChannel(const Statement& row) {
  // Only the last two columns, device_jid and status_at, are read as optionals, since rows may
  // hold NULL there. The others are read as plain values, so a column that becomes nullable needs
  // an optional both here and in the struct.
  return {row.Get<std::string>(0),
          row.Get<std::string>(1),
          row.Get<std::string>(2),
          row.Get<std::string>(3),
          row.Get<std::string>(4),
          row.Get<std::string>(5),
          row.Get<std::string>(6),
          row.Get<std::int64_t>(7),
          row.Get<std::int64_t>(8),
          row.Get<std::int64_t>(9),
          row.Get<std::optional<std::string>>(10),
          row.Get<std::optional<std::int64_t>>(11)};
}

// Expects a row selected with MESSAGE_COLUMNS; both message lookups use that list, so one reader
// serves them.
GatewayMessage ReadMessage(const Statement& row) {
  using Millis = std::optional<std::int64_t>;
  return {row.Get<std::string>(0),  row.Get<std::string>(1), row.Get<std::string>(2),
          row.Get<std::string>(3),  row.Get<std::string>(4), row.Get<std::string>(5),
          row.Get<std::string>(6),  row.Get<std::string>(7), row.Get<std::int64_t>(8),
          row.Get<std::int64_t>(9), row.Get<Millis>(10),     row.Get<Millis>(11),
          row.Get<Millis>(12),      row.Get<Millis>(13),     row.Get<std::int64_t>(14)};
}

// Expects a row selected with REMOTE_COLUMNS. The flags is_blocked, archived and marked_as_unread
// stay integers, as stored, and aren't converted to bool here.
GatewayRemote ReadRemote(const Statement& row) {
  using Millis = std::optional<std::int64_t>;
  using Text = std::optional<std::string>;
  return {row.Get<std::string>(0),   row.Get<std::string>(1),   row.Get<std::string>(2),
          row.Get<std::string>(3),   row.Get<std::string>(4),   row.Get<Text>(5),
          row.Get<std::int64_t>(6),  row.Get<Millis>(7),        row.Get<std::int64_t>(8),
          row.Get<Millis>(9),        row.Get<std::int64_t>(10), row.Get<std::int64_t>(11),
          row.Get<Millis>(12),       row.Get<Text>(13),         row.Get<Millis>(14),
          row.Get<std::int64_t>(15), row.Get<std::int64_t>(16), row.Get<std::int64_t>(17)};
}

// Matches the column list written out in kGetGatewayRemoteAggregate, not a shared macro, so it
// changes together with that one statement. Column 10 comes from the joined channel; columns 0 to
// 9 come from the remote.
GetGatewayRemoteAggregateRow ReadRemoteAggregate(const Statement& row) {
  using Millis = std::optional<std::int64_t>;
  return {row.Get<std::string>(0),  row.Get<std::string>(1),  row.Get<Millis>(2),
          row.Get<Millis>(3),       row.Get<std::int64_t>(4), row.Get<Millis>(5),
          row.Get<std::int64_t>(6), row.Get<std::int64_t>(7), row.Get<std::int64_t>(8),
          row.Get<std::int64_t>(9), row.Get<std::string>(10)};
}

}  // namespace

// The count leaves out channels whose status equals deleted_status. ListGatewayChannelsByOwner
// filters on the same two values, so with equal parameters this is the total that its pages divide
// up. Keep the two WHERE clauses alike.
Result<std::int64_t> Queries::CountGatewayChannelsByOwner(
    const Context& ctx, const CountGatewayChannelsByOwnerParams& params) const {
  TRY_ASSIGN(const auto total,
             pool_->QueryRow<std::int64_t>(ctx, kCountGatewayChannelsByOwner, params.owner_id,
                                           params.deleted_status));
  // count(*) without GROUP BY gives one row even when nothing matches, so an owner with no
  // channels already yields 0. The fallback is there because QueryRow hands back an optional; a
  // failed query has returned before this line and isn't turned into 0.
  return total.value_or(0);
}

Result<void> Queries::DeleteGatewayChannel(const Context& ctx, const std::string& id) const {
  return pool_->Exec(ctx, kDeleteGatewayChannel, id);
}

// Deleting a member who isn't there matches no row, which SQL doesn't treat as an error. The
// result carries no row count, so a caller can't tell the two cases apart.
Result<void> Queries::DeleteGatewayMembership(const Context& ctx,
                                              const DeleteGatewayMembershipParams& params) const {
  return pool_->Exec(ctx, kDeleteGatewayMembership, params.channel_id, params.group_id,
                     params.member_id);
}

Result<void> Queries::DeleteGatewayMembershipsByChannel(const Context& ctx,
                                                        const std::string& channel_id) const {
  return pool_->Exec(ctx, kDeleteGatewayMembershipsByChannel, channel_id);
}

// Clears one group within one channel. Memberships of a group with the same id under another
// channel stay, because the statement tests both columns.
Result<void> Queries::DeleteGatewayMembershipsByGroup(
    const Context& ctx, const DeleteGatewayMembershipsByGroupParams& params) const {
  return pool_->Exec(ctx, kDeleteGatewayMembershipsByGroup, params.channel_id, params.group_id);
}

Result<std::optional<GatewayChannel>> Queries::GetGatewayChannel(const Context& ctx,
                                                                 const std::string& id) const {
  // SelectOne receives the statement, the reader for its row and then the values for ?1 onward.
  // The reader has to fit the statement's column list; the row lookups and lists below follow the
  // same pattern.
  return pool_->SelectOne(ctx, kGetGatewayChannel, ReadChannel, id);
}

Result<std::optional<GatewayChannel>> Queries::GetGatewayChannelByName(
    const Context& ctx, const GetGatewayChannelByNameParams& params) const {
  return pool_->SelectOne(ctx, kGetGatewayChannelByName, ReadChannel, params.name,
                          params.deleted_status);
}

// The caller supplies the status to exclude, so this layer holds no list of status values. Passing
// the wrong value wouldn't fail; it would let deleted channels through.
Result<std::optional<GatewayChannel>> Queries::GetGatewayChannelByOwnerPlatform(
    const Context& ctx, const GetGatewayChannelByOwnerPlatformParams& params) const {
  return pool_->SelectOne(ctx, kGetGatewayChannelByOwnerPlatform, ReadChannel, params.owner_id,
                          params.platform, params.deleted_status);
}

Result<std::optional<GatewayMessage>> Queries::GetGatewayMessage(const Context& ctx,
                                                                 const std::string& id) const {
  return pool_->SelectOne(ctx, kGetGatewayMessage, ReadMessage, id);
}

Result<std::optional<GatewayMessage>> Queries::GetGatewayMessageByPlatformID(
    const Context& ctx, const GetGatewayMessageByPlatformIDParams& params) const {
  return pool_->SelectOne(ctx, kGetGatewayMessageByPlatformID, ReadMessage, params.channel_id,
                          params.platform_message_id);
}

Result<std::optional<GatewayRemote>> Queries::GetGatewayRemote(
    const Context& ctx, const GetGatewayRemoteParams& params) const {
  return pool_->SelectOne(ctx, kGetGatewayRemote, ReadRemote, params.channel_id, params.remote_id);
}

Result<std::optional<GetGatewayRemoteAggregateRow>> Queries::GetGatewayRemoteAggregate(
    const Context& ctx, const GetGatewayRemoteAggregateParams& params) const {
  return pool_->SelectOne(ctx, kGetGatewayRemoteAggregate, ReadRemoteAggregate, params.channel_id,
                          params.remote_id);
}

// Parameters are bound in the order connected, connecting. Both go into one IN list, so swapping
// them would give the same rows, unlike in statements where each number has its own column.
Result<std::vector<GatewayChannel>> Queries::ListActiveGatewayChannels(
    const Context& ctx, const ListActiveGatewayChannelsParams& params) const {
  return pool_->Select(ctx, kListActiveGatewayChannels, ReadChannel, params.connected_status,
                       params.connecting_status);
}

Result<std::vector<GatewayChannel>> Queries::ListStartedGatewayChannels(
    const Context& ctx, const ListStartedGatewayChannelsParams& params) const {
  return pool_->Select(ctx, kListStartedGatewayChannels, ReadChannel, params.connected_status,
                       params.connecting_status, params.disconnected_status);
}

Result<std::vector<std::string>> Queries::ListGatewayChannelDevices(const Context& ctx) const {
  // Uses Query rather than Select because a row is a single text column and needs no reader
  // function.
  return pool_->Query<std::string>(ctx, kListGatewayChannelDevices);
}

Result<void> Queries::UpdateGatewayChannelDevice(
    const Context& ctx, const UpdateGatewayChannelDeviceParams& params) const {
  // The id is passed first although ?2 comes earlier in the SQL text: parameters bind by number,
  // not by where they appear.
  return pool_->Exec(ctx, kUpdateGatewayChannelDevice, params.id, params.device_jid);
}

Result<void> Queries::ReleaseGatewayChannelDevice(
    const Context& ctx, const ReleaseGatewayChannelDeviceParams& params) const {
  return pool_->Exec(ctx, kReleaseGatewayChannelDevice, params.device_jid, params.except_id);
}

// A default-constructed lim is 0, and LIMIT 0 gives no rows, so callers have to set it to get a
// page.
Result<std::vector<GatewayChannel>> Queries::ListGatewayChannelsByOwner(
    const Context& ctx, const ListGatewayChannelsByOwnerParams& params) const {
  return pool_->Select(ctx, kListGatewayChannelsByOwner, ReadChannel, params.owner_id,
                       params.deleted_status, params.off, params.lim);
}

// Returns every remote of the channel, with no LIMIT, no promised order and no test on deleted_at,
// so remotes marked as deleted are included and callers filter them as needed.
Result<std::vector<GatewayRemote>> Queries::ListGatewayRemotesByChannel(
    const Context& ctx, const std::string& channel_id) const {
  return pool_->Select(ctx, kListGatewayRemotesByChannel, ReadRemote, channel_id);
}

Result<std::vector<std::string>> Queries::ListLIDRemoteIDs(const Context& ctx,
                                                           const std::string& channel_id) const {
  return pool_->Query<std::string>(ctx, kListLIDRemoteIDs, channel_id);
}

Result<void> Queries::ResetGatewayRemoteUnread(const Context& ctx,
                                               const ResetGatewayRemoteUnreadParams& params) const {
  // The time comes first because the SET clause uses ?1 and the key uses ?2 and ?3. All three are
  // bound by position, so this order has to follow the statement.
  return pool_->Exec(ctx, kResetGatewayRemoteUnread, params.updated_at, params.channel_id,
                     params.remote_id);
}

// Sets the avatar and updated_at of an existing remote only. Being an UPDATE, it creates no row
// when the channel and remote pair is unknown, and that case still counts as success.
Result<void> Queries::UpdateGatewayRemoteAvatar(
    const Context& ctx, const UpdateGatewayRemoteAvatarParams& params) const {
  return pool_->Exec(ctx, kUpdateGatewayRemoteAvatar, params.avatar_url, params.updated_at,
                     params.channel_id, params.remote_id);
}

Result<void> Queries::UpsertGatewayMembership(const Context& ctx,
                                              const UpsertGatewayMembershipParams& params) const {
  return pool_->Exec(ctx, kUpsertGatewayMembership, params.channel_id, params.group_id,
                     params.member_id, params.is_admin, params.joined_at);
}

// The payload is lent to the engine instead of being handed over as a string, so its bytes must
// stay alive and unchanged until Exec returns. They do, since params belongs to the caller for the
// whole call.
Result<void> Queries::InsertEvent(const Context& ctx, const InsertEventParams& params) const {
  // The payload may be large (a message with its media inline): the engine reads it in place.
  return pool_->Exec(ctx, kInsertEvent, params.id, params.name, params.entity_id, params.owner_id,
                     sql::BorrowedText{params.payload}, params.source, params.occurred_at);
}

// Several of these statements read gateway_channels or gateway_remote_memberships, so a change to
// those tables has to be carried through here as well as in the constants above. They also spell
// the status 'CONNECTED' in the text, where the gateway's own statements take it as a parameter; a
// different stored value would make the daemon's connection checks count 0.
std::span<const NamedStatement> DaemonStatements() {
// UpsertIssue uses this list for its INSERT, so it also fixes the binding order: id is ?1 and
// version, the 14th name, is ?14. A new column needs another placeholder there. When the id
// exists, the upsert keeps the stored owner, thread, key, provider and created_at. The name "key"
// is quoted because KEY is an SQL keyword.
#define ISSUE_COLUMNS                                                                           \
  "id, owner_id, thread_id, \"key\", title, status, provider, meta, archived, archive_reason, " \
  "completed_at, created_at, updated_at, version"
// InsertArtifact binds in this order, ?1 to ?10, so ref is ?7. An artifact whose id is already
// stored is left untouched.
#define ARTIFACT_COLUMNS \
  "id, owner_id, thread_id, issue_id, kind, name, ref, meta, recorded_at, created_at"
// A stop is open while resolved_at is NULL, and the open-stop lists filter on that.
// ResolveIssueStop sets resolution and resolved_at together, which takes the stop out of those
// lists.
#define STOP_COLUMNS \
  "id, owner_id, issue_id, thread_id, kind, title, detail, raised_at, resolution, resolved_at"
// UpsertThread binds these as ?1 to ?17. On an existing id it updates the settings, participants,
// status, updated_at and version, but keeps the owner, channel, contact fields, workspace and
// created_at from the first insert.
#define THREAD_COLUMNS                                                                      \
  "id, owner_id, channel_id, contact_external_id, contact_display_name, contact_kind, "     \
  "workspace_id, providers, paused, mention_gate_enabled, mention_gate_tag, participants, " \
  "buffer_size, status, created_at, updated_at, version"
// InsertTranscriptEntry binds these as ?1 to ?12. It has no conflict clause, so a row that breaks
// a unique constraint gives an error instead of being skipped.
#define TRANSCRIPT_COLUMNS                                                               \
  "id, owner_id, thread_id, kind, text, issue_id, quoted_entry_id, sender_external_id, " \
  "provider, classification, at, created_at"
// InsertOwnerIfNew binds these as ?1 to ?11 and does nothing when the id exists, so it can be
// repeated without overwriting an owner's later changes.
#define OWNER_COLUMNS                                                         \
  "id, name, kind, responsible_user_id, picture_url, timezone, is_disabled, " \
  "disabled_reason, created_at, updated_at, version"
// UpsertWorkspace binds these as ?1 to ?8 and keeps owner_id, added_at and created_at on conflict.
// ListWorkspacesWithThreadCount writes the names out with a prefix, since id and others also exist
// in the joined threads table. It counts t.id, not *, so a workspace without threads gives 0
// instead of 1.
#define WORKSPACE_COLUMNS "id, owner_id, path, badges, added_at, created_at, updated_at, version"
// Used for reading only. InsertOutboxRow names seven columns and leaves processed_at, attempts and
// last_error to the schema. ListUnprocessed takes rows of one source with processed_at still NULL,
// oldest first, until MarkProcessed sets the time.
#define OUTBOX_COLUMNS \
  "id, name, entity_id, owner_id, payload, source, processed_at, attempts, last_error, created_at"
// The key is owner_id, not a separate id: the upsert's conflict target is that column, so an owner
// has one policy row.
#define POLICY_COLUMNS                                                                     \
  "owner_id, server_errors, blocked_by_classification, human_requested, approval_needed, " \
  "auth_required, updated_at, version"

  // Static storage is needed because the function returns a view of this array, which has to
  // outlive the call. NextTerminalLineSeq gives 1 for an issue with no lines, as COALESCE turns
  // the missing maximum into 0, and 5 when the highest seq is 4. It reserves nothing: two callers
  // that both read 5 before either inserts would use the same number, so the read and
  // InsertTerminalLine belong in one transaction.
  static constexpr NamedStatement kStatements[] = {
      {"ArtifactIssueExists", "artifact", ":one",
       "SELECT count(*) AS present FROM issue_issues WHERE id = ?1"},
      {"ArtifactThreadExists", "artifact", ":one",
       "SELECT count(*) AS present FROM thread_threads WHERE id = ?1"},
      {"GetArtifactByID", "artifact", ":one",
       "SELECT " ARTIFACT_COLUMNS " FROM artifact_artifacts WHERE id = ?1"},
      {"InsertArtifact", "artifact", ":exec",
       "INSERT INTO artifact_artifacts (" ARTIFACT_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (id) DO NOTHING"},
      {"ListArtifactsByThread", "artifact", ":many",
       "SELECT " ARTIFACT_COLUMNS
       " FROM artifact_artifacts WHERE thread_id = ?1 ORDER BY recorded_at DESC"},
      {"GetIssueByID", "issue", ":one", "SELECT " ISSUE_COLUMNS " FROM issue_issues WHERE id = ?1"},
      {"GetStopByID", "issue", ":one", "SELECT " STOP_COLUMNS " FROM issue_stops WHERE id = ?1"},
      {"GetStopPolicy", "issue", ":one",
       "SELECT " POLICY_COLUMNS " FROM issue_stop_policy_config WHERE owner_id = ?1"},
      {"InsertTerminalLine", "issue", ":exec",
       "INSERT INTO issue_terminal_lines (id, owner_id, issue_id, seq, line, at) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
      {"ListIssuesByOwnerWithThread", "issue", ":many",
       "SELECT i.id, i.\"key\", i.title, i.status, i.meta, i.archived, i.thread_id, "
       "t.contact_display_name AS thread_display_name FROM issue_issues i "
       "JOIN thread_threads t ON t.id = i.thread_id WHERE i.owner_id = ?1"},
      {"ListIssuesByThread", "issue", ":many",
       "SELECT id, \"key\", title, status, meta, archived FROM issue_issues WHERE thread_id = ?1"},
      {"ListOpenStopsByIssue", "issue", ":many",
       "SELECT id, kind, title, detail, raised_at FROM issue_stops "
       "WHERE issue_id = ?1 AND resolved_at IS NULL ORDER BY raised_at ASC"},
      {"ListOpenStopsByThreadWithIssueKey", "issue", ":many",
       "SELECT s.id, s.issue_id, i.\"key\" AS issue_key, s.kind, s.title, s.detail, s.raised_at "
       "FROM issue_stops s JOIN issue_issues i ON i.id = s.issue_id "
       "WHERE s.thread_id = ?1 AND s.resolved_at IS NULL ORDER BY s.raised_at ASC"},
      {"ListTerminalLinesByIssue", "issue", ":many",
       "SELECT id, seq, line, at FROM issue_terminal_lines WHERE issue_id = ?1 ORDER BY seq ASC"},
      {"ListTranscriptByIssue", "issue", ":many",
       "SELECT id, kind, text, classification, at FROM thread_transcript_entries "
       "WHERE issue_id = ?1 ORDER BY at ASC"},
      {"NextTerminalLineSeq", "issue", ":one",
       "SELECT COALESCE(MAX(seq), 0) + 1 AS next_seq FROM issue_terminal_lines WHERE issue_id = "
       "?1"},
      {"ResolveIssueStop", "issue", ":exec",
       "UPDATE issue_stops SET resolution = ?1, resolved_at = ?2 WHERE id = ?3"},
      {"UpsertIssue", "issue", ":exec",
       "INSERT INTO issue_issues (" ISSUE_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
       "ON CONFLICT (id) DO UPDATE SET title = excluded.title, status = excluded.status, "
       "meta = excluded.meta, archived = excluded.archived, "
       "archive_reason = excluded.archive_reason, completed_at = excluded.completed_at, "
       "updated_at = excluded.updated_at, version = excluded.version"},
      {"UpsertStopPolicy", "issue", ":exec",
       "INSERT INTO issue_stop_policy_config (" POLICY_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (owner_id) DO UPDATE SET "
       "server_errors = excluded.server_errors, "
       "blocked_by_classification = excluded.blocked_by_classification, "
       "human_requested = excluded.human_requested, approval_needed = excluded.approval_needed, "
       "auth_required = excluded.auth_required, updated_at = excluded.updated_at"},
      {"GetOutboxRow", "outbox", ":one",
       "SELECT " OUTBOX_COLUMNS " FROM shared_outbox WHERE id = ?1"},
      {"InsertOutboxRow", "outbox", ":exec",
       "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {"ListUnprocessed", "outbox", ":many",
       "SELECT " OUTBOX_COLUMNS " FROM shared_outbox WHERE source = ?1 AND processed_at IS NULL "
       "ORDER BY created_at ASC LIMIT ?2"},
      {"MarkProcessed", "outbox", ":exec",
       "UPDATE shared_outbox SET processed_at = ?1 WHERE id = ?2"},
      {"GetOwnerByID", "owner", ":one", "SELECT " OWNER_COLUMNS " FROM owner_owners WHERE id = ?1"},
      {"InsertOwnerIfNew", "owner", ":exec",
       "INSERT INTO owner_owners (" OWNER_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (id) DO NOTHING"},
      {"DeleteThread", "thread", ":exec", "DELETE FROM thread_threads WHERE id = ?1"},
      {"GetChannelPlatform", "thread", ":one",
       "SELECT platform FROM gateway_channels WHERE id = ?1"},
      {"GetThreadByChannelContact", "thread", ":one",
       "SELECT " THREAD_COLUMNS
       " FROM thread_threads WHERE channel_id = ?1 AND contact_external_id = ?2 LIMIT 1"},
      {"GetThreadByID", "thread", ":one",
       "SELECT " THREAD_COLUMNS " FROM thread_threads WHERE id = ?1"},
      {"GetWorkspaceOwnerAndPath", "thread", ":one",
       "SELECT owner_id, path FROM workspace_workspaces WHERE id = ?1"},
      {"InsertTranscriptEntry", "thread", ":exec",
       "INSERT INTO thread_transcript_entries (" TRANSCRIPT_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
      {"IsChannelConnected", "thread", ":one",
       "SELECT count(*) AS connected FROM gateway_channels WHERE id = ?1 AND status = 'CONNECTED'"},
      {"ListActiveStopsByThread", "thread", ":many",
       "SELECT id, kind, title, detail, raised_at FROM issue_stops "
       "WHERE thread_id = ?1 AND resolved_at IS NULL ORDER BY raised_at ASC"},
      {"ListGroupMembers", "thread", ":many",
       "SELECT member_id, is_admin FROM gateway_remote_memberships "
       "WHERE channel_id = ?1 AND group_id = ?2 ORDER BY joined_at ASC, member_id ASC"},
      {"ListTranscriptByThread", "thread", ":many",
       "SELECT " TRANSCRIPT_COLUMNS " FROM thread_transcript_entries WHERE thread_id = ?1 "
       "ORDER BY at ASC"},
      {"UpsertThread", "thread", ":exec",
       "INSERT INTO thread_threads (" THREAD_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
       "ON CONFLICT (id) DO UPDATE SET providers = excluded.providers, paused = excluded.paused, "
       "mention_gate_enabled = excluded.mention_gate_enabled, "
       "mention_gate_tag = excluded.mention_gate_tag, participants = excluded.participants, "
       "buffer_size = excluded.buffer_size, status = excluded.status, "
       "updated_at = excluded.updated_at, version = excluded.version"},
      {"CountConnectedChannels", "ui", ":one",
       "SELECT count(*) AS present FROM gateway_channels WHERE owner_id = ?1 "
       "AND status = 'CONNECTED'"},
      {"CountThreadsForOwner", "ui", ":one",
       "SELECT count(*) AS present FROM thread_threads WHERE owner_id = ?1"},
      {"CountWorkspacesForOwner", "ui", ":one",
       "SELECT count(*) AS present FROM workspace_workspaces WHERE owner_id = ?1"},
      {"ListChannelsForHome", "ui", ":many",
       "SELECT platform, status FROM gateway_channels WHERE owner_id = ?1"},
      {"ListChannelsForWizard", "ui", ":many",
       "SELECT id, platform, status FROM gateway_channels WHERE owner_id = ?1"},
      {"ListIssuesForHome", "ui", ":many",
       "SELECT id, status, archived, completed_at, created_at FROM issue_issues WHERE owner_id = "
       "?1"},
      {"ListOpenStopsForHome", "ui", ":many",
       "SELECT thread_id, kind FROM issue_stops WHERE owner_id = ?1 AND resolved_at IS NULL"},
      {"ListOwnersByResponsibleUser", "ui", ":many",
       "SELECT id, name FROM owner_owners WHERE responsible_user_id = ?1 ORDER BY created_at ASC"},
      {"ListRecentTranscriptForHome", "ui", ":many",
       "SELECT text, thread_id, at, kind FROM thread_transcript_entries WHERE owner_id = ?1 "
       "ORDER BY at DESC LIMIT 8"},
      {"ListThreadKeysForOwner", "ui", ":many",
       "SELECT channel_id, contact_external_id FROM thread_threads WHERE owner_id = ?1"},
      {"ListThreadsForHome", "ui", ":many",
       "SELECT t.id, t.contact_display_name, t.status, t.providers, t.updated_at, "
       "w.path AS workspace_path, c.platform AS channel_platform FROM thread_threads t "
       "LEFT JOIN workspace_workspaces w ON w.id = t.workspace_id "
       "LEFT JOIN gateway_channels c ON c.id = t.channel_id WHERE t.owner_id = ?1"},
      {"ListWorkspacesForWizard", "ui", ":many",
       "SELECT id, path, badges FROM workspace_workspaces WHERE owner_id = ?1"},
      {"CountWorkingIssuesForWorkspace", "workspace", ":one",
       "SELECT count(*) AS working FROM issue_issues i JOIN thread_threads t ON t.id = i.thread_id "
       "WHERE t.workspace_id = ?1 AND i.status = ?2 AND i.archived = 0"},
      {"DeleteWorkspace", "workspace", ":exec", "DELETE FROM workspace_workspaces WHERE id = ?1"},
      {"GetWorkspaceByID", "workspace", ":one",
       "SELECT " WORKSPACE_COLUMNS " FROM workspace_workspaces WHERE id = ?1"},
      {"GetWorkspaceByOwnerAndPath", "workspace", ":one",
       "SELECT " WORKSPACE_COLUMNS " FROM workspace_workspaces WHERE owner_id = ?1 AND path = ?2"},
      {"ListWorkspacesWithThreadCount", "workspace", ":many",
       "SELECT w.id, w.owner_id, w.path, w.badges, w.added_at, w.created_at, w.updated_at, "
       "w.version, count(t.id) AS thread_count FROM workspace_workspaces w "
       "LEFT JOIN thread_threads t ON t.workspace_id = w.id WHERE w.owner_id = ?1 "
       "GROUP BY w.id ORDER BY w.added_at ASC"},
      {"UpsertWorkspace", "workspace", ":exec",
       "INSERT INTO workspace_workspaces (" WORKSPACE_COLUMNS
       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (id) DO UPDATE SET "
       "path = excluded.path, badges = excluded.badges, updated_at = excluded.updated_at, "
       "version = excluded.version"},
  };
  // The array converts to a span over all its entries, with the length taken from the array type,
  // so an added statement needs no count to be updated.
  return kStatements;
}

}  // namespace ostrel::gateway
