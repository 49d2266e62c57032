#include "gateway/channel/lifecycle_usecases.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"
#include "gateway/core/local_time.h"

namespace ostrel::gateway {
namespace {

Error NotFound() { return ChannelError(CodeChannelNotFound, "channel not found"); }

Result<Uuid> ParseChannelId(const std::string& id) {
  const Result<Uuid> parsed = Uuid::Parse(id);
  if (!parsed) return Fail(NewBaseError(kValidationFailed, "invalid channel id: " + id));
  return parsed;
}

json::RawJson Credentials(const entities::Channel& channel) {
  return {channel.credentials.empty() ? "{}" : channel.credentials};
}

}  // namespace

// Records that a connection has begun, unless the channel is gone (deleted meanwhile) or its live
// channel is no longer connecting: it has connected, whose stored "CONNECTED" must stay, or its
// attempt has ended (a pairing whose codes ran out while a connect waited for one), whose end is
// stored by the handler of its event. The live status moves before that handler writes, and read
// and write share one transaction, so a concurrent handler's change is never overwritten with an
// older row. Best effort: a failure is logged, and the answer stands.
Result<void> StoreConnecting(const Context& ctx, ChannelRepository& repo, UnitOfWork& uow,
                             const std::string& id, const Channel* live) {
  return uow.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(std::optional<entities::Channel> channel, repo.Find(tx, id));
    if (!channel || (live != nullptr && live->Status() != ConnectionStatus::kConnecting)) return {};
    channel->SetConnecting();
    return repo.Save(tx, *channel);
  });
}

void PersistConnecting(const Context& ctx, ChannelRepository& repo, UnitOfWork& uow,
                       const std::string& id, const Channel& live) {
  const Result<void> saved = StoreConnecting(ctx, repo, uow, id, &live);
  if (!saved) {
    Log().Warn("failed to persist CONNECTING status",
               {{"channelId", id}, {"error", saved.error()}});
  }
}

ChannelConfig LiveConfigOf(const entities::Channel& channel) {
  return {.owner_remote_id = channel.owner_remote_id,
          .owner_id = channel.owner_id,
          .device_id = channel.device_id};
}

bool OwnerMayAct(std::string_view requester, std::string_view owner) {
  if (requester.empty()) return true;
  const Result<Uuid> asking = Uuid::Parse(requester);
  const Result<Uuid> owning = Uuid::Parse(owner);
  return asking && owning && *owning == *asking;
}

Result<entities::Channel> FindOwnedChannel(const Context& ctx, ChannelRepository& repo,
                                           const std::string& id, std::string_view requester) {
  TRY_ASSIGN(std::optional<entities::Channel> channel, repo.Find(ctx, id));
  if (!channel || !OwnerMayAct(requester, channel->owner_id)) return Fail(NotFound());
  return *std::move(channel);
}

Result<CreateChannelOutput> CreateChannelHandler::Execute(const Context& ctx,
                                                          const CreateChannelInput& input) const {
  TRY_ASSIGN(entities::Channel channel,
             entities::NewChannel(
                 {.name = input.name, .platform = input.platform, .owner_id = input.owner_id}));
  TRY(uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(const std::optional<entities::Channel> same, repo_.FindByName(tx, input.name));
    if (same) {
      return Fail(ChannelError(CodeChannelNameAlreadyExists, "channel name already exists"));
    }
    return repo_.Save(tx, channel);
  }));
  return CreateChannelOutput{.id = channel.id.String(),
                             .name = channel.name,
                             .platform = channel.platform,
                             .status = channel.status,
                             .created_at = channel.created_at.Rfc3339()};
}

Result<GetChannelOutput> GetChannelHandler::Execute(const Context& ctx,
                                                    const GetChannelInput& input) const {
  TRY_ASSIGN(const entities::Channel channel,
             FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  return GetChannelOutput{.id = channel.id.String(),
                          .name = channel.name,
                          .platform = channel.platform,
                          .owner_remote_id = channel.owner_remote_id,
                          .credentials = Credentials(channel),
                          .status = ReportedStatus(registry_, channel.id.UUID(), channel.status),
                          .created_at = LocalRfc3339(channel.created_at)};
}

Result<ListChannelsOutput> ListChannelsHandler::Execute(const Context& ctx,
                                                        const ListChannelsInput& input) const {
  const std::int64_t limit = input.limit == 0 ? 20 : input.limit;
  TRY_ASSIGN(const auto page, repo_.FindAll(ctx, input.owner_id, limit, input.offset));
  ListChannelsOutput output{.total = page.second};
  for (const entities::Channel& channel : page.first) {
    output.items.push_back({.id = channel.id.String(),
                            .name = channel.name,
                            .platform = channel.platform,
                            .credentials = Credentials(channel),
                            .status = ReportedStatus(registry_, channel.id.UUID(), channel.status),
                            .created_at = LocalRfc3339(channel.created_at)});
  }
  return output;
}

Result<GetOrCreateChannelOutput> GetOrCreateChannelHandler::Execute(
    const Context& ctx, const GetOrCreateChannelInput& input) const {
  std::optional<entities::Channel> channel;
  bool created = false;
  TRY(uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(channel, repo_.FindByOwnerAndPlatform(tx, input.owner_id, input.platform));
    if (channel) return {};
    std::string name = input.platform;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    name += "-" + input.owner_id.substr(0, 8);
    TRY_ASSIGN(channel, entities::NewChannel({.name = std::move(name),
                                              .platform = input.platform,
                                              .owner_id = input.owner_id}));
    created = true;
    return repo_.Save(tx, *channel);
  }));
  return GetOrCreateChannelOutput{.id = channel->id.String(),
                                  .name = channel->name,
                                  .platform = channel->platform,
                                  .owner_remote_id = channel->owner_remote_id,
                                  .status = channel->status,
                                  .created_at = LocalRfc3339(channel->created_at),
                                  .created = created};
}

Result<ConnectChannelOutput> ConnectChannelHandler::Execute(
    const Context& ctx, const ConnectChannelInput& input) const {
  TRY_ASSIGN(const entities::Channel channel,
             FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  TRY_ASSIGN(const Uuid id, ParseChannelId(input.id));
  TRY_ASSIGN(const ChannelPtr live, registry_.Register(ctx, id, LiveConfigOf(channel)));

  const ConnectionStatus status = live->Status();
  if (status == ConnectionStatus::kConnected) {
    return ConnectChannelOutput{.id = input.id, .state = std::string(ToString(status))};
  }

  // The connection outlives the request; only the gateway's stop ends an attempt under way.
  // A pairing under way is joined: the answer is its current code, never a second pairing.
  const CancelScope until_stop({}, stopping_);
  Result<Stream<QRCodeData>> pairing = live->GetQRChannel(until_stop.context());
  if (!pairing) {
    // Only an account that is already linked connects without pairing; one that connects
    // already is answered as it is, and nothing is stored.
    if (!pairing.error().Is(kErrAlreadyLoggedIn)) return Fail(NotConnectedError(pairing.error()));
    if (status == ConnectionStatus::kConnecting) {
      return ConnectChannelOutput{.id = input.id, .state = std::string(ToString(status))};
    }
    if (Result<void> connected = live->Connect(until_stop.context()); !connected) {
      return Fail(NotConnectedError(connected.error()));
    }
    PersistConnecting(ctx, repo_, uow_, input.id, *live);
    return ConnectChannelOutput{.id = input.id,
                                .state = std::string(ToString(ConnectionStatus::kConnecting))};
  }

  // The first code, or none when pairing ended first. The wait ends with the request, and with
  // the gateway's stop, which lets requests in progress finish and would otherwise wait for a
  // code that nobody is left to scan. Either way nothing is stored.
  ConnectChannelOutput output{.id = input.id,
                              .state = std::string(ToString(ConnectionStatus::kConnecting))};
  const CancelScope wait(ctx, stopping_);
  Result<QRCodeData> first = (*pairing)->Pop(wait.context());
  if (first) {
    output.qr_code = first->code;
  } else if (!first.error().Is(kErrQueueClosed)) {
    return Fail(first.error());
  }
  PersistConnecting(ctx, repo_, uow_, input.id, *live);
  return output;
}

Result<RestartChannelOutput> RestartChannelHandler::Execute(
    const Context& ctx, const RestartChannelInput& input) const {
  TRY_ASSIGN(const entities::Channel channel,
             FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  TRY_ASSIGN(const Uuid id, ParseChannelId(input.id));
  registry_.Remove(id);
  TRY_ASSIGN(const ChannelPtr live, registry_.Register(ctx, id, LiveConfigOf(channel)));
  // As connect's: the attempt outlives the request and ends only with the gateway's stop.
  const CancelScope until_stop({}, stopping_);
  if (Result<void> connected = live->Connect(until_stop.context()); !connected) {
    return Fail(NotConnectedError(connected.error()));
  }
  PersistConnecting(ctx, repo_, uow_, input.id, *live);
  return RestartChannelOutput{.id = input.id,
                              .state = std::string(ToString(ConnectionStatus::kConnecting))};
}

Result<LogoutChannelOutput> LogoutChannelHandler::Execute(const Context& ctx,
                                                          const LogoutChannelInput& input) const {
  TRY(FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  TRY_ASSIGN(const Uuid id, ParseChannelId(input.id));
  const ChannelPtr live = registry_.Get(id);
  if (!live) return Fail(ChannelError(CodeChannelNotConnected, "channel is not connected"));
  if (Result<void> logged_out = live->Logout(ctx); !logged_out) {
    return Fail(NotConnectedError(logged_out.error()));
  }
  registry_.Remove(id);
  // The account is unlinked whatever the platform reports later, so the row should stop saying
  // "CONNECTED": sends would otherwise reach for a channel that is gone. The logout has happened
  // by now, so a failed write is only logged: no event of the platform follows an own logout,
  // but the next start finds the channel's device gone and stores the status then, and a send
  // finds no live channel meanwhile. It is tried even if the caller has hung up.
  const Result<void> saved =
      uow_.Execute(ctx.WithoutCancel(), [&](const Context& tx) -> Result<void> {
        TRY_ASSIGN(std::optional<entities::Channel> channel, repo_.Find(tx, input.id));
        if (!channel) return {};
        channel->SetDisconnected();
        return repo_.Save(tx, *channel);
      });
  if (!saved) {
    Log().Warn("failed to persist DISCONNECTED status",
               {{"channelId", input.id}, {"error", saved.error()}});
  }
  return LogoutChannelOutput{.id = input.id,
                             .state = std::string(ToString(ConnectionStatus::kDisconnected))};
}

Result<DeleteChannelOutput> DeleteChannelHandler::Execute(const Context& ctx,
                                                          const DeleteChannelInput& input) const {
  TRY_ASSIGN(entities::Channel channel, FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  TRY_ASSIGN(const Uuid id, ParseChannelId(input.id));
  registry_.Remove(id);
  channel.AddDomainEvent(MakeEvent(
      event_names::kChannelDeleted, channel.id.UUID(), channel.owner_id,
      ChannelDeletedPayload{.channel_id = channel.id.UUID(), .owner_id = channel.owner_id}));
  TRY(uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY(repo_.Save(tx, channel));
    return repo_.Delete(tx, input.id);
  }));
  // Once more now that the row is gone: one registered meanwhile from the row as it was read
  // before (the start-up reconnection, a connect) must not outlive it.
  registry_.Remove(id);
  return DeleteChannelOutput{.id = input.id};
}

}  // namespace ostrel::gateway
