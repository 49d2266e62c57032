/*
 * Carries out a chat action on a channel's live connection and then records it as one domain
 * event. ResolveActiveChannel comes first and yields the id, the live channel and the owner.
 * remote_actions::Run takes that result, picks the platform method through PlatformCall, and only
 * after it succeeds builds the event with EventOf and saves it in a unit of work. Nothing is kept
 * between calls.
 */
#include "gateway/channel/remote_usecases.h"

#include <algorithm>

#include "base/log.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"
#include "gateway/channel/lifecycle_usecases.h"

namespace ostrel::gateway {
namespace {

// Opposite actions share one method and differ in its flag, so only muting reads mute_expiration.
// It goes to the platform unchanged, without the cap that EventOf applies.
Result<void> PlatformCall(const Context& ctx, RemoteAction action, Channel& live,
                          const std::string& remote, std::int64_t mute_expiration) {
  switch (action) {
    case RemoteAction::kPin:
      return live.PinChat(ctx, remote, true);
    case RemoteAction::kUnpin:
      return live.PinChat(ctx, remote, false);
    case RemoteAction::kArchive:
      return live.ArchiveChat(ctx, remote, true);
    case RemoteAction::kUnarchive:
      return live.ArchiveChat(ctx, remote, false);
    case RemoteAction::kMute:
      return live.MuteChat(ctx, remote, true, mute_expiration);
    case RemoteAction::kUnmute:
      return live.MuteChat(ctx, remote, false, 0);
    case RemoteAction::kMarkAsSeen:
      return live.MarkChatRead(ctx, remote, true);
    case RemoteAction::kMarkAsUnread:
      return live.MarkChatRead(ctx, remote, false);
  }
  return {};
}

DomainEventPtr EventOf(RemoteAction action, const ActiveChannel& channel, const std::string& remote,
                       std::int64_t mute_expiration) {
  // The enum value is the row number in kRemoteActions: kMute is 4 and picks the fifth row,
  // "channel.remote_muted". Reordering one without the other would store events under wrong names.
  const std::string_view name = SpecOf(action).event;
  const Time now = SystemClock().Now();
  // A mute_expiration of 0 or -1 leaves muted_until unset, so the event then carries no end.
  if (action == RemoteAction::kMute) {
    ChannelRemoteMutedPayload payload{
        .channel_id = channel.id, .remote_id = remote, .at = now, .owner_id = channel.owner_id};
    // A peer may ask for any end; the latest we can store is the end of time itself.
    if (mute_expiration > 0) {
      payload.muted_until = LocalTime{std::min(Time::FromUnixMillis(mute_expiration), Time::Max())};
    }
    return MakeEvent(name, channel.id, channel.owner_id, std::move(payload));
  }
  if (action == RemoteAction::kMarkAsSeen) {
    return MakeEvent(name, channel.id, channel.owner_id,
                     ChannelRemoteChatSeenPayload{.channel_id = channel.id,
                                                  .remote_id = remote,
                                                  .at = now,
                                                  .owner_id = channel.owner_id});
  }
  return MakeEvent(
      name, channel.id, channel.owner_id,
      ChannelRemoteStatePayload{
          .channel_id = channel.id, .remote_id = remote, .at = now, .owner_id = channel.owner_id});
}

}  // namespace

Result<ActiveChannel> ResolveActiveChannel(const Context& ctx, const std::string& channel_id,
                                           std::string_view requester, ChannelRepository& repo,
                                           const ChannelRegistry& registry) {
  const Result<Uuid> id = Uuid::Parse(channel_id);
  if (!id) return Fail(ChannelError(CodeRemoteInvalidParams, "invalid channel id"));
  TRY_ASSIGN(const entities::Channel channel, FindOwnedChannel(ctx, repo, channel_id, requester));
  ChannelPtr live = registry.Get(*id);
  // A channel absent from the registry and one present but not connected get the same answer; the
  // null test must come first.
  if (!live || live->Status() != ConnectionStatus::kConnected) {
    return Fail(ChannelError(CodeChannelNotConnected, "channel is not connected"));
  }
  return ActiveChannel{*id, std::move(live), channel.owner_id};
}

namespace remote_actions {

Result<void> Run(const Context& ctx, RemoteAction action, const ActiveChannel& channel,
                 const std::string& remote_id, std::int64_t mute_expiration,
                 DomainEventRepository& domain_event_repo, UnitOfWork& uow) {
  // A refused call returns here, so no event claims a change that the platform did not take.
  if (auto called = PlatformCall(ctx, action, *channel.live, remote_id, mute_expiration); !called) {
    return Fail(RemoteIdError(called.error()));
  }
  const DomainEventPtr event = EventOf(action, channel, remote_id, mute_expiration);
  const Result<void> saved =
      uow.Execute(ctx, [&](const Context& tx) { return domain_event_repo.SaveAll(tx, {event}); });
  // Only the seen action logs a failed save; the error goes back to the caller for all eight.
  if (!saved && action == RemoteAction::kMarkAsSeen) {
    Log().Error(
        "mark_remote_as_seen: save domain event failed",
        {{"channelId", channel.id.String()}, {"remoteId", remote_id}, {"error", saved.error()}});
  }
  return saved;
}

}  // namespace remote_actions

}  // namespace ostrel::gateway
