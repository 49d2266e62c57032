#include "gateway/channel/lifecycle_usecases.h"

#include <ctime>
#include <memory>

#include "base/log.h"
#include "contracts/wire/enums.h"
#include "gateway/channel/channel_events.h"
#include "gateway/channel/errors.h"
#include "gateway/core/errors.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {
namespace {

using StoredChannel = entities::Channel;

Error NotFound() { return NewBaseError(kCodeChannelNotFound, "channel not found"); }

// Whether the caller names an owner other than the channel's. A caller without one, or with one
// that is no UUID, is not judged here.
bool IsAnotherOwner(const StoredChannel& channel, const std::string& caller) {
  const Result<Uuid> caller_owner = Uuid::Parse(caller);
  if (caller.size() != 36 || !caller_owner) return false;
  const Result<Uuid> channel_owner = Uuid::Parse(channel.owner_id);
  return !channel_owner || *channel_owner != *caller_owner;
}

// The stored channel of the target, and its identifier parsed.
struct Loaded {
  StoredChannel channel;
  Uuid id;
};

Result<Loaded> Load(const ChannelServices& services, const Context& ctx,
                    const ChannelTarget& target) {
  TRY_ASSIGN(std::optional<StoredChannel> channel, services.repository.Find(ctx, target.id));
  if (!channel || IsAnotherOwner(*channel, target.caller_owner_id)) return Fail(NotFound());
  const Result<Uuid> id = Uuid::Parse(target.id);
  if (!id) return Fail(NewBaseError(kValidationFailed, "invalid channel id: " + target.id));
  return Loaded{*std::move(channel), *id};
}

ChannelConfig ConfigOf(const StoredChannel& channel) {
  return {.owner_remote_id = channel.owner_remote_id, .owner_id = channel.owner_id};
}

// Stores "CONNECTING" on the row as it is now, unless it is gone or the live channel has already
// connected, so that a late write neither resurrects a deleted channel nor undoes "CONNECTED".
// Best effort: a failure is logged and the answer stands.
void PersistConnecting(const ChannelServices& services, const Context& ctx, const Uuid& id,
                       const StoredChannel& loaded) {
  const Result<void> stored =
      services.unit_of_work.Execute(ctx, [&](const Context& tx) -> Result<void> {
        TRY_ASSIGN(std::optional<StoredChannel> current,
                   services.repository.Find(tx, loaded.id.String()));
        if (!current) return {};
        const std::shared_ptr<gateway::Channel> live = services.registry.Get(id);
        if (live && live->Status() == ConnectionStatus::kConnected) return {};
        current->SetConnecting();
        return services.repository.Save(tx, *current);
      });
  if (!stored) {
    Log().Warn("failed to persist CONNECTING status",
               {{"channelId", id}, {"error", stored.error()}});
  }
}

}  // namespace

std::string Rfc3339Local(const Time& time) {
  const std::time_t seconds = time.Unix();
  std::tm local{};
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  const std::string zone = offset == 0
                               ? "Z"
                               : fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                             std::abs(offset) / 3600, std::abs(offset) % 3600 / 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

Result<CreateChannelOutput> CreateChannelHandler::Execute(const Context& ctx, std::string name,
                                                          std::string platform,
                                                          std::string owner_id) const {
  TRY_ASSIGN(StoredChannel channel,
             entities::NewChannel({std::move(name), std::move(platform), std::move(owner_id)}));
  TRY(services_.unit_of_work.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(const std::optional<StoredChannel> taken,
               services_.repository.FindByName(tx, channel.name));
    if (taken) {
      return Fail(NewBaseError(kCodeChannelNameAlreadyExists, "channel name already exists"));
    }
    return services_.repository.Save(tx, channel);
  }));
  return CreateChannelOutput{channel.id.String(), channel.name, channel.platform, channel.status,
                             channel.created_at.Rfc3339()};
}

Result<GetChannelOutput> GetChannelHandler::Execute(const Context& ctx,
                                                    const ChannelTarget& target) const {
  TRY_ASSIGN(const std::optional<StoredChannel> channel, services_.repository.Find(ctx, target.id));
  if (!channel || IsAnotherOwner(*channel, target.caller_owner_id)) return Fail(NotFound());
  return GetChannelOutput{channel->id.String(),         channel->name,        channel->platform,
                          channel->owner_remote_id,     channel->credentials, channel->status,
                          channel->created_at.Rfc3339()};
}

Result<ListChannelsOutput> ListChannelsHandler::Execute(const Context& ctx,
                                                        const std::string& owner_id,
                                                        std::int64_t limit,
                                                        std::int64_t offset) const {
  TRY_ASSIGN(const ChannelPage page,
             services_.repository.FindAll(ctx, owner_id, limit == 0 ? 20 : limit, offset));
  ListChannelsOutput output{.total = page.total};
  for (const StoredChannel& channel : page.channels) {
    output.items.push_back({channel.id.String(), channel.name, channel.platform,
                            channel.credentials, channel.status, Rfc3339Local(channel.created_at)});
  }
  return output;
}

Result<GetOrCreateChannelOutput> GetOrCreateChannelHandler::Execute(
    const Context& ctx, const std::string& platform, const std::string& owner_id) const {
  std::optional<StoredChannel> channel;
  bool created = false;
  TRY(services_.unit_of_work.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(channel, services_.repository.FindByOwnerAndPlatform(tx, owner_id, platform));
    if (channel) return {};
    const std::string name = ToLower(platform) + "-" + owner_id.substr(0, 8);
    TRY_ASSIGN(channel, entities::NewChannel({name, platform, owner_id}));
    created = true;
    return services_.repository.Save(tx, *channel);
  }));
  return GetOrCreateChannelOutput{channel->id.String(),
                                  channel->name,
                                  channel->platform,
                                  channel->owner_remote_id,
                                  channel->status,
                                  channel->created_at.Rfc3339(),
                                  created};
}

Result<ConnectChannelOutput> ConnectChannelHandler::Execute(const Context& ctx,
                                                            const ChannelTarget& target) const {
  TRY_ASSIGN(const Loaded loaded, Load(services_, ctx, target));
  TRY_ASSIGN(const std::shared_ptr<gateway::Channel> live,
             services_.registry.Register(ctx, loaded.id, ConfigOf(loaded.channel)));
  switch (live->Status()) {
    case ConnectionStatus::kConnected:
      return ConnectChannelOutput{target.id, std::string(wire::kChannelStatusConnected)};
    case ConnectionStatus::kConnecting:
      return ConnectChannelOutput{target.id, std::string(wire::kChannelStatusConnecting)};
    case ConnectionStatus::kDisconnected:
      break;
  }

  ConnectChannelOutput output{target.id, std::string(wire::kChannelStatusConnecting)};
  Result<Stream<QRCodeData>> codes = live->GetQRChannel(ctx);
  if (!codes) {
    // Only an account that is linked already connects without pairing; other failures count.
    if (!codes.error().Is(kErrAlreadyLinked)) return Fail(codes.error());
    TRY(live->Connect(ctx));
  } else {
    Result<QRCodeData> first = (*codes)->Pop(ctx);
    if (!first && !first.error().Is(kErrQueueClosed)) return Fail(first.error());
    if (first) output.qr_code = first->code;
  }
  PersistConnecting(services_, ctx, loaded.id, loaded.channel);
  return output;
}

Result<RestartChannelOutput> RestartChannelHandler::Execute(const Context& ctx,
                                                            const ChannelTarget& target) const {
  TRY_ASSIGN(const Loaded loaded, Load(services_, ctx, target));
  services_.registry.Remove(loaded.id);
  TRY_ASSIGN(const std::shared_ptr<gateway::Channel> live,
             services_.registry.Register(ctx, loaded.id, ConfigOf(loaded.channel)));
  TRY(live->Connect(ctx));
  PersistConnecting(services_, ctx, loaded.id, loaded.channel);
  return RestartChannelOutput{target.id, std::string(wire::kChannelStatusConnecting)};
}

Result<LogoutChannelOutput> LogoutChannelHandler::Execute(const Context& ctx,
                                                          const ChannelTarget& target) const {
  TRY_ASSIGN(const Loaded loaded, Load(services_, ctx, target));
  const std::shared_ptr<gateway::Channel> live = services_.registry.Get(loaded.id);
  if (!live) return Fail(NewBaseError(kCodeChannelNotConnected, "channel is not connected"));
  TRY(live->Logout(ctx));
  services_.registry.Remove(loaded.id);
  // Without this the row would stay "CONNECTED", and every send would be tried on a dead account.
  TRY(services_.unit_of_work.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(std::optional<StoredChannel> current, services_.repository.Find(tx, target.id));
    if (!current) return {};
    current->SetDisconnected();
    return services_.repository.Save(tx, *current);
  }));
  return LogoutChannelOutput{target.id, std::string(wire::kChannelStatusDisconnected)};
}

Result<DeleteChannelOutput> DeleteChannelHandler::Execute(const Context& ctx,
                                                          const ChannelTarget& target) const {
  TRY_ASSIGN(Loaded loaded, Load(services_, ctx, target));
  services_.registry.Remove(loaded.id);
  StoredChannel& channel = loaded.channel;
  channel.AddDomainEvent(std::make_shared<DomainEvent<ChannelDeletedPayload>>(
      NewDomainEvent(std::string(kChannelDeleted), channel.id.UUID(), channel.owner_id,
                     ChannelDeletedPayload{channel.id.UUID(), channel.owner_id})));
  TRY(services_.unit_of_work.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY(services_.repository.Save(tx, channel));
    return services_.repository.Delete(tx, target.id);
  }));
  return DeleteChannelOutput{target.id};
}

Result<void> SetPresenceHandler::Execute(const Context& ctx, const ChannelTarget& target,
                                         const std::string& presence) const {
  TRY_ASSIGN(const Loaded loaded, Load(services_, ctx, target));
  const std::shared_ptr<gateway::Channel> live = services_.registry.Get(loaded.id);
  if (!live || live->Status() != ConnectionStatus::kConnected) {
    return Fail(NewBaseError(kCodeChannelNotConnected, "channel is not connected"));
  }
  return live->SetPresence(ctx, presence);
}

}  // namespace ostrel::gateway
