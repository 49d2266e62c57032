#include "gateway/channel/channel_repository.h"

#include "base/text.h"
#include "contracts/wire/enums.h"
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
       .credentials = {row.credentials.empty() ? "{}" : row.credentials},
       .status = row.status,
       .owner_id = row.owner_id,
       .created_at = dbutil::TimeFromMillis(row.created_at),
       .updated_at = dbutil::TimeFromMillis(row.updated_at),
       .version = row.version});
}

Result<std::optional<entities::Channel>> FromOptionalRow(
    const Result<std::optional<GatewayChannel>>& row, std::string_view what) {
  if (!row) return Fail(row.error().Wrap(fmt::format("{}: {}", kPrefix, what)));
  if (!*row) return std::optional<entities::Channel>();
  TRY_ASSIGN(entities::Channel channel, FromRow(**row));
  return std::optional(std::move(channel));
}

Result<std::vector<entities::Channel>> FromRows(const Result<std::vector<GatewayChannel>>& rows,
                                                std::string_view what) {
  if (!rows) return Fail(rows.error().Wrap(fmt::format("{}: {}", kPrefix, what)));
  std::vector<entities::Channel> channels;
  for (const GatewayChannel& row : *rows) {
    TRY_ASSIGN(entities::Channel channel, FromRow(row));
    channels.push_back(std::move(channel));
  }
  return channels;
}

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

Result<ChannelPage> SqliteChannelRepository::FindAll(const Context& ctx,
                                                     const std::string& owner_id,
                                                     std::int64_t limit, std::int64_t offset) {
  const std::string deleted(wire::kChannelStatusDeleted);
  TRY_ASSIGN_PREFIX(const std::int64_t total,
                    store_.queries().CountGatewayChannelsByOwner(ctx, {owner_id, deleted}),
                    "{}: count", kPrefix);
  TRY_ASSIGN(
      std::vector<entities::Channel> channels,
      FromRows(
          store_.queries().ListGatewayChannelsByOwner(
              ctx, {.owner_id = owner_id, .deleted_status = deleted, .off = offset, .lim = limit}),
          "list"));
  return ChannelPage{std::move(channels), total};
}

Result<std::vector<entities::Channel>> SqliteChannelRepository::FindAllActive(const Context& ctx) {
  return FromRows(store_.queries().ListActiveGatewayChannels(
                      ctx, {std::string(wire::kChannelStatusConnected),
                            std::string(wire::kChannelStatusConnecting)}),
                  "find all active");
}

Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByName(
    const Context& ctx, const std::string& name) {
  if (name.empty()) return std::optional<entities::Channel>();
  return FromOptionalRow(store_.queries().GetGatewayChannelByName(
                             ctx, {name, std::string(wire::kChannelStatusDeleted)}),
                         "find by name");
}

Result<std::optional<entities::Channel>> SqliteChannelRepository::FindByOwnerAndPlatform(
    const Context& ctx, const std::string& owner_id, const std::string& platform) {
  return FromOptionalRow(store_.queries().GetGatewayChannelByOwnerPlatform(
                             ctx, {owner_id, platform, std::string(wire::kChannelStatusDeleted)}),
                         "find by owner/platform");
}

Result<void> SqliteChannelRepository::Save(const Context& ctx, entities::Channel& channel) {
  const std::vector<DomainEventPtr> events = channel.PullDomainEvents();
  return unit_of_work_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    if (!events.empty()) {
      TRY_PREFIX(events_.SaveAll(tx, events), "{}: save domain events", kPrefix);
    }
    TRY_PREFIX(
        store_.DB().Exec(
            tx,
            "INSERT INTO gateway_channels (id, owner_id, platform, name, owner_remote_id, "
            "credentials, status, created_at, updated_at, version) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT(id) DO UPDATE SET owner_id = excluded.owner_id, "
            "platform = excluded.platform, name = excluded.name, "
            "owner_remote_id = excluded.owner_remote_id, credentials = excluded.credentials, "
            "status = excluded.status, updated_at = excluded.updated_at, "
            "version = gateway_channels.version + 1",
            channel.id.String(), channel.owner_id, channel.platform, channel.name,
            channel.owner_remote_id,
            channel.credentials.text.empty() ? "{}" : channel.credentials.text, channel.status,
            dbutil::Millis(channel.created_at), dbutil::Millis(clock_.Now()), channel.version),
        "{}: upsert", kPrefix);
    return {};
  });
}

}  // namespace ostrel::gateway
