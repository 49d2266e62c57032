#pragma once

// The named statements over the shared database, one method each. A Queries runs on its pool and
// joins the transaction that the context carries, so repositories need no second object for a
// unit of work. Lookups of one row give an empty optional when nothing matches; engine errors
// come back unchanged for the caller to wrap.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"

namespace ostrel::gateway {

// A query that must give one row gave none. The pool reports that as an empty optional; this is
// for callers that treat it as a failure.
inline constexpr ErrorKind kErrNoRows{"no rows in result set"};

struct GatewayChannel {
  std::string id;
  std::string owner_id;
  std::string platform;
  std::string name;
  std::string owner_remote_id;
  std::string credentials;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t version = 0;
  // The full address of the device the channel runs on: empty when it has none, unset in a row
  // written before devices were recorded.
  std::optional<std::string> device_jid;
  // When the fact that `status` records came about, in milliseconds; unset in a row written
  // before that was recorded.
  std::optional<std::int64_t> status_at;
};

struct GatewayMessage {
  std::string id;
  std::string channel_id;
  std::string remote_id;
  std::string platform_message_id;
  std::string direction;
  std::string platform;
  std::string sender_remote_id;
  std::string content;
  std::int64_t occurred_at = 0;
  std::int64_t observed_at = 0;
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> seen_at;
  std::optional<std::int64_t> edited_at;
  std::optional<std::int64_t> deleted_at;
  std::int64_t version = 0;
};

struct GatewayRemote {
  std::string channel_id;
  std::string remote_id;
  std::string type;
  std::string platform;
  std::string name;
  std::optional<std::string> avatar_url;
  std::int64_t is_blocked = 0;
  std::optional<std::int64_t> pinned_at;
  std::int64_t archived = 0;
  std::optional<std::int64_t> mute_expiration;
  std::int64_t marked_as_unread = 0;
  std::int64_t unread_message_count = 0;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::string> last_message_id;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t version = 0;
};

struct GetGatewayRemoteAggregateRow {
  std::string type;
  std::string platform;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::int64_t> pinned_at;
  std::int64_t archived = 0;
  std::optional<std::int64_t> mute_expiration;
  std::int64_t marked_as_unread = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t version = 0;
  // '' when the channel row is missing.
  std::string owner_id;
};

struct InsertEventParams {
  std::string id;
  std::string name;
  std::optional<std::string> entity_id;
  std::optional<std::string> owner_id;
  std::string payload;
  std::string source;
  std::int64_t occurred_at = 0;
};

struct CountGatewayChannelsByOwnerParams {
  std::string owner_id;
  std::string deleted_status;
};
struct GetGatewayChannelByNameParams {
  std::string name;
  std::string deleted_status;
};
struct GetGatewayChannelByOwnerPlatformParams {
  std::string owner_id;
  std::string platform;
  std::string deleted_status;
};
struct ListActiveGatewayChannelsParams {
  std::string connected_status;
  std::string connecting_status;
};
struct ListStartedGatewayChannelsParams {
  std::string connected_status;
  std::string connecting_status;
  std::string disconnected_status;
};
struct UpdateGatewayChannelDeviceParams {
  std::string id;
  std::string device_jid;
};
struct ReleaseGatewayChannelDeviceParams {
  std::string device_jid;
  std::string except_id;
};
struct ListGatewayChannelsByOwnerParams {
  std::string owner_id;
  std::string deleted_status;
  std::int64_t off = 0;
  std::int64_t lim = 0;
};
struct GetGatewayMessageByPlatformIDParams {
  std::string channel_id;
  std::string platform_message_id;
};
struct GetGatewayRemoteParams {
  std::string channel_id;
  std::string remote_id;
};
using GetGatewayRemoteAggregateParams = GetGatewayRemoteParams;
struct ResetGatewayRemoteUnreadParams {
  std::int64_t updated_at = 0;
  std::string channel_id;
  std::string remote_id;
};
struct UpdateGatewayRemoteAvatarParams {
  std::optional<std::string> avatar_url;
  std::int64_t updated_at = 0;
  std::string channel_id;
  std::string remote_id;
};
struct UpsertGatewayMembershipParams {
  std::string channel_id;
  std::string group_id;
  std::string member_id;
  std::int64_t is_admin = 0;
  std::int64_t joined_at = 0;
};
struct DeleteGatewayMembershipParams {
  std::string channel_id;
  std::string group_id;
  std::string member_id;
};
struct DeleteGatewayMembershipsByGroupParams {
  std::string channel_id;
  std::string group_id;
};

// Safe from any thread; it holds nothing but the pool.
class Queries {
 public:
  explicit Queries(sql::Pool& pool) : pool_(&pool) {}

  Result<std::int64_t> CountGatewayChannelsByOwner(
      const Context& ctx, const CountGatewayChannelsByOwnerParams& params) const;
  Result<void> DeleteGatewayChannel(const Context& ctx, const std::string& id) const;
  Result<void> DeleteGatewayMembership(const Context& ctx,
                                       const DeleteGatewayMembershipParams& params) const;
  Result<void> DeleteGatewayMembershipsByChannel(const Context& ctx,
                                                 const std::string& channel_id) const;
  Result<void> DeleteGatewayMembershipsByGroup(
      const Context& ctx, const DeleteGatewayMembershipsByGroupParams& params) const;
  Result<std::optional<GatewayChannel>> GetGatewayChannel(const Context& ctx,
                                                          const std::string& id) const;
  // Any one matching row.
  Result<std::optional<GatewayChannel>> GetGatewayChannelByName(
      const Context& ctx, const GetGatewayChannelByNameParams& params) const;
  // The most recently created matching row.
  Result<std::optional<GatewayChannel>> GetGatewayChannelByOwnerPlatform(
      const Context& ctx, const GetGatewayChannelByOwnerPlatformParams& params) const;
  Result<std::optional<GatewayMessage>> GetGatewayMessage(const Context& ctx,
                                                          const std::string& id) const;
  Result<std::optional<GatewayMessage>> GetGatewayMessageByPlatformID(
      const Context& ctx, const GetGatewayMessageByPlatformIDParams& params) const;
  Result<std::optional<GatewayRemote>> GetGatewayRemote(const Context& ctx,
                                                        const GetGatewayRemoteParams& params) const;
  Result<std::optional<GetGatewayRemoteAggregateRow>> GetGatewayRemoteAggregate(
      const Context& ctx, const GetGatewayRemoteAggregateParams& params) const;
  // Channels with one of the two statuses and an owner remote, oldest first.
  Result<std::vector<GatewayChannel>> ListActiveGatewayChannels(
      const Context& ctx, const ListActiveGatewayChannelsParams& params) const;
  // Channels with one of the three statuses, oldest first.
  Result<std::vector<GatewayChannel>> ListStartedGatewayChannels(
      const Context& ctx, const ListStartedGatewayChannelsParams& params) const;
  // Every device that a channel records as its own.
  Result<std::vector<std::string>> ListGatewayChannelDevices(const Context& ctx) const;
  Result<void> UpdateGatewayChannelDevice(const Context& ctx,
                                          const UpdateGatewayChannelDeviceParams& params) const;
  // Takes the device from every channel but one.
  Result<void> ReleaseGatewayChannelDevice(const Context& ctx,
                                           const ReleaseGatewayChannelDeviceParams& params) const;
  // Newest first; an offset past the end gives an empty list.
  Result<std::vector<GatewayChannel>> ListGatewayChannelsByOwner(
      const Context& ctx, const ListGatewayChannelsByOwnerParams& params) const;
  Result<std::vector<GatewayRemote>> ListGatewayRemotesByChannel(
      const Context& ctx, const std::string& channel_id) const;
  // Each remote of the channel's messages whose identifier ends in "@lid", once.
  Result<std::vector<std::string>> ListLIDRemoteIDs(const Context& ctx,
                                                    const std::string& channel_id) const;
  Result<void> ResetGatewayRemoteUnread(const Context& ctx,
                                        const ResetGatewayRemoteUnreadParams& params) const;
  Result<void> UpdateGatewayRemoteAvatar(const Context& ctx,
                                         const UpdateGatewayRemoteAvatarParams& params) const;
  Result<void> UpsertGatewayMembership(const Context& ctx,
                                       const UpsertGatewayMembershipParams& params) const;
  // Leaves a row with the same identifier as it is.
  Result<void> InsertEvent(const Context& ctx, const InsertEventParams& params) const;

 private:
  sql::Pool* pool_;
};

// A statement of the daemon's tables, kept with the gateway's because both processes share the
// schema; nothing in the gateway runs them. Its parameters are ?1, ?2 and so on, in the order the
// daemon binds them.
struct NamedStatement {
  std::string_view name;
  // Where it belongs: "artifact", "issue", "outbox", "owner", "thread", "ui" or "workspace".
  std::string_view area;
  // ":one", ":many" or ":exec".
  std::string_view kind;
  std::string_view sql;
};

std::span<const NamedStatement> DaemonStatements();

}  // namespace ostrel::gateway
