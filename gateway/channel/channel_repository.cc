#include "gateway/channel/channel_repository.h"

#include "base/text.h"
#include "gateway/core/dbutil.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kPrefix = "sqlite channel repo";

Result<entities::Channel> FromRow(const GatewayChannel& row) {
  TRY_ASSIGN_PREFIX(const Uuid id, Uuid::Parse(row.id), "{}: parse id {}", kPrefix, Quote(row.id));
  return entities::ReconstructChannel(
      {.id = id,
       .name = row.name,
       .platform = row.platform,
       .owner_remote_id = row.owner_remote_id,
       .credentials = row.credentials.empty() ? "{}" : row.credentials,
       .status = row.status,
       .owner_id = row.owner_id,
       .created_at = dbutil::TimeFromMillis(row.created_at),
       .updated_at = dbutil::TimeFromMillis(row.updated_at),
       .version = row.version,
       .device_id = row.device_jid,
       .status_at = dbutil::TimePtrFromMillis(row.status_at)});
}

Result<std::optional<entities::Channel>> FromOptionalRow(
    const Result<std::optional<GatewayChannel>>& row, std::string_view step) {
  if (!row) return Fail(row.error().Wrap(fmt::format("{}: {}", kPrefix, step)));
  if (!*row) return std::optional<entities::Channel>();
  TRY_ASSIGN(entities::Channel channel, FromRow(**row));
  return std::optional<entities::Channel>(std::move(channel));
}

// Stops at the first row that does not map.
Result<std::vector<entities::Channel>> FromRows(const std::vector<GatewayChannel>& rows) {
  std::vector<entities::Channel> channels;
  channels.reserve(rows.size());
  for (const GatewayChannel& row : rows) {
    TRY_ASSIGN(entities::Channel channel, FromRow(row));
    channels.push_back(std::move(channel));
  }
  return channels;
}

const std::string kDeleted(wire::kChannelStatusDeleted);

}  // namespace

Result<void> SqliteChannelRepository::Delete(const Context& ctx, const std::string& id) {
  TRY_PREFIX(store_.queries().DeleteGatewayChannel(ctx, id), "{}: delete", kPrefix);
  return {};
}

Result<std::optional<entities::Channel>> SqliteChannelRepository::Find(const Context& ctx,
                                                                       const std::string& id) {
  if (id.empty()) return std::optional<entities::Channel>();
  return FromOptionalRow(store_.queries().GetGatewayChannel(ctx, id), "find");
}

Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByName(
    const Context& ctx, const std::string& name) {
  if (name.empty()) return std::optional<entities::Channel>();
  return FromOptionalRow(
      store_.queries().GetGatewayChannelByName(ctx, {.name = name, .deleted_status = kDeleted}),
      "find by name");
}

Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByOwnerAndPlatform(
    const Context& ctx, const std::string& owner_id, const std::string& platform) {
  return FromOptionalRow(
      store_.queries().GetGatewayChannelByOwnerPlatform(
          ctx, {.owner_id = owner_id, .platform = platform, .deleted_status = kDeleted}),
      "find by owner/platform");
}

Result<std::pair<std::vector<entities::Channel>, std::int64_t>> SqliteChannelRepository::FindAll(
    const Context& ctx, const std::string& owner_id, std::int64_t limit, std::int64_t offset) {
  TRY_ASSIGN_PREFIX(const std::int64_t total,
                    store_.queries().CountGatewayChannelsByOwner(
                        ctx, {.owner_id = owner_id, .deleted_status = kDeleted}),
                    "{}: count", kPrefix);
  TRY_ASSIGN_PREFIX(
      const std::vector<GatewayChannel> rows,
      store_.queries().ListGatewayChannelsByOwner(
          ctx, {.owner_id = owner_id, .deleted_status = kDeleted, .off = offset, .lim = limit}),
      "{}: list", kPrefix);
  TRY_ASSIGN(std::vector<entities::Channel> channels, FromRows(rows));
  return std::pair(std::move(channels), total);
}

Result<std::vector<entities::Channel>> SqliteChannelRepository::FindAllActive(const Context& ctx) {
  TRY_ASSIGN_PREFIX(const std::vector<GatewayChannel> rows,
                    store_.queries().ListActiveGatewayChannels(
                        ctx, {.connected_status = std::string(wire::kChannelStatusConnected),
                              .connecting_status = std::string(wire::kChannelStatusConnecting)}),
                    "{}: find all active", kPrefix);
  return FromRows(rows);
}

Result<std::vector<entities::Channel>> SqliteChannelRepository::FindAllStarted(const Context& ctx) {
  TRY_ASSIGN_PREFIX(
      const std::vector<GatewayChannel> rows,
      store_.queries().ListStartedGatewayChannels(
          ctx, {.connected_status = std::string(wire::kChannelStatusConnected),
                .connecting_status = std::string(wire::kChannelStatusConnecting),
                .disconnected_status = std::string(wire::kChannelStatusDisconnected)}),
      "{}: find all started", kPrefix);
  return FromRows(rows);
}

Result<std::vector<std::string>> SqliteChannelRepository::FindDevices(const Context& ctx) {
  TRY_ASSIGN_PREFIX(std::vector<std::string> devices,
                    store_.queries().ListGatewayChannelDevices(ctx), "{}: find devices", kPrefix);
  return devices;
}

Result<void> SqliteChannelRepository::SaveDevice(const Context& ctx, const std::string& id,
                                                 const std::string& device_id) {
  return uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    // A late record of a channel deleted since must not take the device from a row that has
    // adopted it meanwhile.
    TRY_ASSIGN_PREFIX(const std::optional<std::int64_t> rows,
                      store_.DB().QueryRow<std::int64_t>(
                          tx, "SELECT COUNT(*) FROM gateway_channels WHERE id = ?1", id),
                      "{}: find channel", kPrefix);
    if (rows.value_or(0) == 0) return {};
    if (!device_id.empty()) {
      TRY_PREFIX(store_.queries().ReleaseGatewayChannelDevice(
                     tx, {.device_jid = device_id, .except_id = id}),
                 "{}: release device", kPrefix);
    }
    TRY_PREFIX(store_.queries().UpdateGatewayChannelDevice(tx, {.id = id, .device_jid = device_id}),
               "{}: save device", kPrefix);
    return {};
  });
}

Result<void> SqliteChannelRepository::Save(const Context& ctx, entities::Channel& channel) {
  const std::vector<DomainEventPtr> events = channel.PullDomainEvents();
  return uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    if (!events.empty()) {
      TRY_PREFIX(domain_event_repo_.SaveAll(tx, events), "{}: save domain events", kPrefix);
    }
    const std::int64_t now = dbutil::Millis(clock_.Now());
    TRY_PREFIX(store_.DB().Exec(
                   tx,
                   "INSERT INTO gateway_channels (id, owner_id, platform, name, owner_remote_id, "
                   "credentials, status, created_at, updated_at, version, device_jid, "
                   "status_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, '', ?11) "
                   "ON CONFLICT (id) DO UPDATE SET owner_id = excluded.owner_id, "
                   "platform = excluded.platform, name = excluded.name, "
                   "owner_remote_id = excluded.owner_remote_id, "
                   "credentials = excluded.credentials, status = excluded.status, "
                   "updated_at = excluded.updated_at, version = gateway_channels.version + 1, "
                   "status_at = excluded.status_at",
                   channel.id.String(), channel.owner_id, channel.platform, channel.name,
                   channel.owner_remote_id,
                   channel.credentials.empty() ? std::string("{}") : channel.credentials,
                   channel.status, dbutil::Millis(channel.created_at), now, channel.version,
                   dbutil::NullMillis(channel.status_at)),
               "{}: upsert", kPrefix);
    return {};
  });
}

}  // namespace ostrel::gateway
