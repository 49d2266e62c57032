#include "gateway/channel/aggregate_repositories.h"

#include "base/text.h"
#include "gateway/core/dbutil.h"

namespace ostrel::gateway {
namespace {

using dbutil::BoolToInt;
using dbutil::IntToBool;
using dbutil::Millis;
using dbutil::NullMillis;
using dbutil::TimeFromMillis;
using dbutil::TimePtrFromMillis;

const Uuid& RemoteNamespace() {
  static const Uuid kNamespace = *Uuid::Parse("7f8e3d2c-1a4b-5c6d-8e9f-0a1b2c3d4e5f");
  return kNamespace;
}

}  // namespace

Result<std::optional<entities::Remote>> SqliteRemoteRepository::Find(const Context& ctx,
                                                                     const std::string& channel_id,
                                                                     const std::string& remote_id) {
  TRY_ASSIGN_PREFIX(const std::optional<GetGatewayRemoteAggregateRow> row,
                    store_.queries().GetGatewayRemoteAggregate(
                        ctx, {.channel_id = channel_id, .remote_id = remote_id}),
                    "sqlite remote repo: find");
  if (!row) return std::optional<entities::Remote>();
  TRY_ASSIGN_PREFIX(const Uuid channel, Uuid::Parse(channel_id),
                    "sqlite remote repo: parse channel_id {}", Quote(channel_id));
  return std::optional(entities::ReconstructRemote(
      {.id = Uuid::FromName(RemoteNamespace(), ByteView(channel_id + "|" + remote_id)),
       .channel_id = channel,
       .remote_id = remote_id,
       .remote_type = row->type,
       .owner_id = row->owner_id,
       .platform = row->platform,
       .deleted_at = TimePtrFromMillis(row->deleted_at),
       .pinned_at = TimePtrFromMillis(row->pinned_at),
       .archived = IntToBool(row->archived),
       .mute_expiration = TimePtrFromMillis(row->mute_expiration),
       .marked_as_unread = IntToBool(row->marked_as_unread),
       .created_at = TimeFromMillis(row->created_at),
       .updated_at = TimeFromMillis(row->updated_at),
       .version = row->version}));
}

Result<void> SqliteRemoteRepository::Save(const Context& ctx, entities::Remote& remote) {
  const std::vector<DomainEventPtr> events = remote.PullDomainEvents();
  if (!events.empty()) {
    TRY_PREFIX(domain_event_repo_.SaveAll(ctx, events), "sqlite remote repo: save domain events");
  }
  TRY_PREFIX(
      store_.DB().Exec(
          ctx,
          "INSERT INTO gateway_remotes (channel_id, remote_id, type, platform, deleted_at, "
          "pinned_at, archived, mute_expiration, marked_as_unread, name, created_at, updated_at, "
          "version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', ?10, ?11, 1) "
          "ON CONFLICT (channel_id, remote_id) DO UPDATE SET type = excluded.type, "
          "deleted_at = excluded.deleted_at, pinned_at = excluded.pinned_at, "
          "archived = excluded.archived, mute_expiration = excluded.mute_expiration, "
          "marked_as_unread = excluded.marked_as_unread, updated_at = excluded.updated_at, "
          "version = gateway_remotes.version + 1",
          remote.ChannelID().String(), remote.RemoteID(), remote.RemoteType(), remote.Platform(),
          NullMillis(remote.DeletedAt()), NullMillis(remote.PinnedAt()),
          BoolToInt(remote.Archived()), NullMillis(remote.MuteExpiration()),
          BoolToInt(remote.MarkedAsUnread()), Millis(remote.created_at),
          Millis(SystemClock().Now())),
      "sqlite remote repo: upsert");
  return {};
}

Result<std::optional<entities::Message>> SqliteMessageRepository::Find(const Context& ctx,
                                                                       const std::string& id) {
  TRY_ASSIGN_PREFIX(const std::optional<GatewayMessage> row,
                    store_.queries().GetGatewayMessage(ctx, id), "sqlite message repo: find");
  if (!row) return std::optional<entities::Message>();
  TRY_ASSIGN_PREFIX(const Uuid message_id, Uuid::Parse(row->id), "sqlite message repo: parse id {}",
                    Quote(row->id));
  TRY_ASSIGN_PREFIX(const Uuid channel, Uuid::Parse(row->channel_id),
                    "sqlite message repo: parse channel_id {}", Quote(row->channel_id));
  return std::optional(
      entities::ReconstructMessage({.id = message_id,
                                    .channel_id = channel,
                                    .remote_id = row->remote_id,
                                    .platform_message_id = row->platform_message_id,
                                    .direction = row->direction,
                                    .content = row->content,
                                    .occurred_at = TimeFromMillis(row->occurred_at),
                                    .edited_at = TimePtrFromMillis(row->edited_at),
                                    .deleted_at = TimePtrFromMillis(row->deleted_at),
                                    .created_at = TimeFromMillis(row->observed_at),
                                    .updated_at = TimeFromMillis(row->observed_at),
                                    .version = row->version,
                                    .sender_remote_id = row->sender_remote_id,
                                    .platform = row->platform,
                                    .message_type = "TEXT"}));
}

Result<void> SqliteMessageRepository::Save(const Context& ctx, entities::Message& message) {
  const std::vector<DomainEventPtr> events = message.PullDomainEvents();
  if (!events.empty()) {
    TRY_PREFIX(domain_event_repo_.SaveAll(ctx, events), "sqlite message repo: save domain events");
  }
  TRY_PREFIX(store_.DB().Exec(
                 ctx,
                 "INSERT INTO gateway_messages (id, channel_id, remote_id, platform_message_id, "
                 "direction, platform, sender_remote_id, content, occurred_at, observed_at, "
                 "edited_at, deleted_at, version) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9, ?10, ?11, 1) "
                 "ON CONFLICT (id) DO UPDATE SET content = excluded.content, "
                 "edited_at = excluded.edited_at, deleted_at = excluded.deleted_at, "
                 "version = gateway_messages.version + 1",
                 message.id.String(), message.ChannelID().String(), message.RemoteID(),
                 message.PlatformMessageID(), message.Direction(), message.Platform(),
                 message.Content(), Millis(message.OccurredAt()), Millis(SystemClock().Now()),
                 NullMillis(message.EditedAt()), NullMillis(message.DeletedAt())),
             "sqlite message repo: upsert");
  return {};
}

}  // namespace ostrel::gateway
