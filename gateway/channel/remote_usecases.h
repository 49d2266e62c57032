#pragma once

// The eight chat actions, one shape written once: make the change on the platform through the
// live channel, then store what was done as one domain event, which the remote projector applies
// to the chat's row. Every call sends its change and stores its event anew; the aggregate's guards
// (already pinned and the like) do not apply.
//
// The channel must exist and belong to the requester (else "INTEGRATION_NOT_FOUND", before any
// platform call) and its live channel must itself be "CONNECTED". A failure to store the event
// after the platform took the change is answered as an error, although the chat has changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/channel/request_fields.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

enum class RemoteAction {
  kPin,
  kUnpin,
  kArchive,
  kUnarchive,
  kMute,
  kUnmute,
  kMarkAsSeen,
  kMarkAsUnread
};

// One row per action: the names it goes by, and its route.
struct RemoteActionSpec {
  std::string_view name;  // Name() of the use case
  std::string_view request;
  std::string_view event;
  std::string_view path;
  std::string_view description;
};

inline constexpr std::array<RemoteActionSpec, 8> kRemoteActions = {{
    {"pin_remote", "PinRemoteRequest", "channel.remote_pinned", "/remotes/pin",
     "Pin a remote chat on the connected platform"},
    {"unpin_remote", "UnpinRemoteRequest", "channel.remote_unpinned", "/remotes/unpin",
     "Unpin a remote chat on the connected platform"},
    {"archive_remote", "ArchiveRemoteRequest", "channel.remote_archived", "/remotes/archive",
     "Archive a remote chat on the connected platform"},
    {"unarchive_remote", "UnarchiveRemoteRequest", "channel.remote_unarchived",
     "/remotes/unarchive", "Unarchive a remote chat on the connected platform"},
    {"mute_remote", "MuteRemoteRequest", "channel.remote_muted", "/remotes/mute",
     "Mute a remote chat on the connected platform"},
    {"unmute_remote", "UnmuteRemoteRequest", "channel.remote_unmuted", "/remotes/unmute",
     "Unmute a remote chat on the connected platform"},
    {"mark_remote_as_seen", "MarkRemoteAsSeenRequest", "channel.remote_chat_seen",
     "/remotes/mark-as-seen", "Mark a remote chat as seen on the connected platform"},
    {"mark_remote_as_unread", "MarkRemoteAsUnreadRequest", "channel.remote_marked_as_unread",
     "/remotes/mark-as-unread", "Mark a remote chat as unread on the connected platform"},
}};

constexpr const RemoteActionSpec& SpecOf(RemoteAction action) {
  return kRemoteActions[static_cast<std::size_t>(action)];
}

template <RemoteAction A>
struct RemoteActionInput {
  std::string channel_id, remote_id, owner_id;
  // Mute only: the end in Unix milliseconds; 0 or less mutes without end.
  std::int64_t mute_expiration = 0;

  static constexpr auto JsonFields() {
    if constexpr (A == RemoteAction::kMute) {
      return json::Fields(SpecOf(A).request, ChannelIdField<RemoteActionInput>(),
                          RemoteIdField<RemoteActionInput>(),
                          json::Field("muteExpiration", &RemoteActionInput::mute_expiration)
                              .Name("MuteExpiration")
                              .Describe("Unix milliseconds; 0 or less mutes without end.")
                              .Example("1893456000000"),
                          OwnerField<RemoteActionInput>());
    } else {
      return json::Fields(SpecOf(A).request, ChannelIdField<RemoteActionInput>(),
                          RemoteIdField<RemoteActionInput>(), OwnerField<RemoteActionInput>());
    }
  }
};

// The chat-action path to a live channel: "REMOTE_INVALID_PARAMS" "invalid channel id",
// "INTEGRATION_NOT_FOUND" (also for a requester who is not the owner, tested before the
// connection), "INTEGRATION_NOT_CONNECTED" unless the live channel itself is "CONNECTED".
struct ActiveChannel {
  Uuid id;
  ChannelPtr live;
  std::string owner_id;
};
Result<ActiveChannel> ResolveActiveChannel(const Context& ctx, const std::string& channel_id,
                                           std::string_view requester, ChannelRepository& repo,
                                           const ChannelRegistry& registry);

namespace remote_actions {

// The platform call and the event of `action`, for a resolved channel.
Result<void> Run(const Context& ctx, RemoteAction action, const ActiveChannel& channel,
                 const std::string& remote_id, std::int64_t mute_expiration,
                 DomainEventRepository& domain_event_repo, UnitOfWork& uow);

}  // namespace remote_actions

template <RemoteAction A>
class RemoteActionHandler {
 public:
  RemoteActionHandler(ChannelRepository& channel_repo, ChannelRegistry& registry,
                      DomainEventRepository& domain_event_repo, UnitOfWork& uow)
      : channel_repo_(channel_repo),
        registry_(registry),
        domain_event_repo_(domain_event_repo),
        uow_(uow) {}

  std::string_view Name() const { return SpecOf(A).name; }

  Result<void> Execute(const Context& ctx, const RemoteActionInput<A>& input) const {
    TRY_ASSIGN(
        const ActiveChannel channel,
        ResolveActiveChannel(ctx, input.channel_id, input.owner_id, channel_repo_, registry_));
    return remote_actions::Run(ctx, A, channel, input.remote_id, input.mute_expiration,
                               domain_event_repo_, uow_);
  }

 private:
  ChannelRepository& channel_repo_;
  ChannelRegistry& registry_;
  DomainEventRepository& domain_event_repo_;
  UnitOfWork& uow_;
};

using PinRemoteHandler = RemoteActionHandler<RemoteAction::kPin>;
using UnpinRemoteHandler = RemoteActionHandler<RemoteAction::kUnpin>;
using ArchiveRemoteHandler = RemoteActionHandler<RemoteAction::kArchive>;
using UnarchiveRemoteHandler = RemoteActionHandler<RemoteAction::kUnarchive>;
using MuteRemoteHandler = RemoteActionHandler<RemoteAction::kMute>;
using UnmuteRemoteHandler = RemoteActionHandler<RemoteAction::kUnmute>;
using MarkRemoteAsSeenHandler = RemoteActionHandler<RemoteAction::kMarkAsSeen>;
using MarkRemoteAsUnreadHandler = RemoteActionHandler<RemoteAction::kMarkAsUnread>;

}  // namespace ostrel::gateway
