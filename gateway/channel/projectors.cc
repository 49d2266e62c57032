/*
 * Keeps the stored rows of chats, messages and group members in step with the channel's domain
 * events. RegisterAll puts a projector on the mediator once per event name; Handle then picks the
 * change by that name, decodes the payload and writes through the repositories. With
 * RemoteProjector registered ahead of MessageProjector, a received or sent message is first
 * inserted, counted in its chat and staged for announcement, and the second projector then finds
 * its row present. A state change, edit or receipt whose row cannot be found is logged and counts
 * as success, while decoding and repository errors go back to the caller.
 */
#include "gateway/channel/projectors.h"

#include <functional>

#include "base/log.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"

namespace ostrel::gateway {
namespace {

namespace names = event_names;

// Binds a projector to one of its event names, since a handler reports a single name. All the
// handlers of one projector share it through the pointer and so keep it alive as long as any of
// them is registered.
class NamedHandler final : public DomainEventHandler {
 public:
  NamedHandler(std::string name, std::shared_ptr<MultiEventProjector> projector)
      : name_(std::move(name)), projector_(std::move(projector)) {}
  std::string EventName() const override { return name_; }
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override {
    return projector_->Handle(ctx, event);
  }

 private:
  std::string name_;
  std::shared_ptr<MultiEventProjector> projector_;
};

// Decodes the event as one with this payload type and moves the payload out. An event that does
// not decode gives an error, and as the callers decode before they touch a repository, such an
// event changes no row.
template <typename Payload>
Result<Payload> PayloadOf(const DomainEventI& event) {
  TRY_ASSIGN(DomainEvent<Payload> typed, UnmarshalDomainEvent<Payload>(event));
  return std::move(typed.payload);
}

// The row of a received or sent message, from its event; both payloads name the same facts.
Result<projections::Message> MessageRowOf(const DomainEventI& event) {
  // Takes the payload by mutable reference because the content text, which can be long, is moved
  // out of it. The payload's content must not be read after this call.
  const auto row = [](auto& p, std::string_view direction) {
    return projections::Message{.id = p.internal_message_id.String(),
                                .channel_id = p.channel_id.String(),
                                .remote_id = p.remote_id,
                                .platform_message_id = p.message_id,
                                .direction = std::string(direction),
                                .platform = p.platform,
                                .sender_remote_id = p.sender_id,
                                .content = std::move(p.content.text),
                                .occurred_at = p.occurred_at,
                                .observed_at = p.observed_at};
  };
  // Any other name is decoded as a sent message, so only the received and sent events may come
  // here; both Handle methods test the name before they lead to this function.
  if (event.GetEventName() == names::kMessageReceived) {
    TRY_ASSIGN(wire::ChannelMessageReceivedPayload p,
               PayloadOf<wire::ChannelMessageReceivedPayload>(event));
    return row(p, wire::kDirectionReceived);
  }
  TRY_ASSIGN(ChannelMessageSentPayload p, PayloadOf<ChannelMessageSentPayload>(event));
  return row(p, wire::kDirectionSent);
}

// A time from a peer, in Unix seconds: whatever it says, it stays within the years we store.
Time PeerTime(std::int64_t unix_seconds) {
  return std::min(Time::FromUnix(unix_seconds), Time::Max());
}

// The kind of chat an address names.
std::string_view RemoteTypeOf(std::string_view remote_id) {
  if (remote_id.ends_with("@g.us")) return wire::kRemoteTypeGroup;
  if (remote_id.ends_with("@broadcast")) return wire::kRemoteTypeBroadcast;
  return wire::kRemoteTypeUser;
}

// Finds the chat's row, changes it and saves it, in one transaction. With `channels`, a chat
// without a row gets one: the account's settings can name a chat before any message or contact
// has made its row (a device linked later learns its settings first), and its state must not be
// lost for that. Only a full address makes a row: a chat action's event keeps the caller's text,
// which may be a bare number, and its chat's row is the one under the full address.
Result<void> ApplyToRemote(const Context& ctx, RemoteProjectionRepository& repo, UnitOfWork& uow,
                           const std::string& channel_id, const std::string& remote_id,
                           std::string_view label,
                           const std::function<void(projections::Remote&)>& change,
                           ChannelRepository* channels = nullptr) {
  return uow.Execute(ctx, [&](const Context& tx) -> Result<void> {
    // The repository calls in this block take tx, not ctx, so that the read and the save belong to
    // the same transaction and no other change to the row slips in unseen between two separate
    // ones.
    TRY_ASSIGN(std::optional<projections::Remote> row, repo.Find(tx, channel_id, remote_id));
    if (!row && channels != nullptr && remote_id.find('@') != std::string::npos) {
      // The platform of a new row is known only from the channel's record. When the channel has
      // none, the row stays unset and the change ends in the warning below.
      TRY_ASSIGN(const std::optional<entities::Channel> channel, channels->Find(tx, channel_id));
      if (channel) {
        // The name stays empty at this point, since a state event brings none; a later update
        // event for the chat fills it in OnRemoteUpdated.
        row = projections::Remote{.channel_id = channel_id,
                                  .remote_id = remote_id,
                                  .type = std::string(RemoteTypeOf(remote_id)),
                                  .platform = channel->platform,
                                  .created_at = SystemClock().Now()};
      }
    }
    if (!row) {
      Log().Warn(fmt::format("remote not found for {} projection", label),
                 {{"channelId", channel_id}, {"remoteId", remote_id}});
      // A missing row is no failure of the event: the change is dropped and success returned, so
      // the caller has nothing to answer for a chat that was never stored.
      return {};
    }
    change(*row);
    row->updated_at = SystemClock().Now();
    return repo.Save(tx, *row);
  });
}

// The chat-state events: the payload's chat, and what changes in its row.
template <typename Payload>
Result<void> ApplyState(const Context& ctx, RemoteProjectionRepository& repo, UnitOfWork& uow,
                        const DomainEventI& event, std::string_view label,
                        const std::function<void(projections::Remote&, const Payload&)>& change,
                        ChannelRepository* channels = nullptr) {
  // The lambda below borrows this payload and the change function from the current frame, so
  // ApplyToRemote has to call it before it returns and must not keep it.
  TRY_ASSIGN(const Payload payload, PayloadOf<Payload>(event));
  return ApplyToRemote(
      ctx, repo, uow, payload.channel_id.String(), payload.remote_id, label,
      [&](projections::Remote& row) { change(row, payload); }, channels);
}

}  // namespace

// Register RemoteProjector before MessageProjector. RemoteProjector counts a message only when its
// own insert creates the row; if MessageProjector wrote the row first, a new message would look
// like a redelivery, and its chat's unread count would not rise.
void RegisterAll(InternalMediator& mediator,
                 const std::shared_ptr<MultiEventProjector>& projector) {
  // EventNames returns a fresh vector that lives until the loop ends, so each name can be moved
  // out of it without changing the projector.
  for (std::string& name : projector->EventNames()) {
    mediator.Register(std::make_shared<NamedHandler>(std::move(name), projector));
  }
}

// --- Chats -------------------------------------------------------------------------------------

std::vector<std::string> RemoteProjector::EventNames() const {
  // Keep this list and the branches of Handle in step. A name listed here without a branch ends in
  // the last return of Handle, as success without effect; a branch whose name is not listed gets
  // no event through RegisterAll.
  return {std::string(names::kRemoteCreated),    std::string(names::kRemoteDeleted),
          std::string(names::kRemoteUpdated),    std::string(names::kRemotePinned),
          std::string(names::kRemoteUnpinned),   std::string(names::kRemoteArchived),
          std::string(names::kRemoteUnarchived), std::string(names::kRemoteMuted),
          std::string(names::kRemoteUnmuted),    std::string(names::kRemoteMarkedAsUnread),
          std::string(names::kRemoteChatSeen),   std::string(names::kMessageReceived),
          std::string(names::kMessageSent),      std::string(names::kMessageDeleted)};
}

Result<void> RemoteProjector::Handle(const Context& ctx, const DomainEventPtr& event) {
  const std::string name = event->GetEventName();
  using Row = projections::Remote;
  if (name == names::kRemoteCreated) {
    TRY_ASSIGN(const ChannelRemoteCreatedPayload p, PayloadOf<ChannelRemoteCreatedPayload>(*event));
    // One reading of the clock serves both times, so a new row starts with its creation and update
    // times equal.
    const Time now = SystemClock().Now();
    // Inserts only. A pin, a mute or an update event can have made the row earlier, and saving
    // this bare row over it would wipe its name, its settings and its unread count.
    TRY_ASSIGN(const bool inserted, repo_.InsertIfNew(ctx, {.channel_id = p.channel_id.String(),
                                                            .remote_id = p.remote_id,
                                                            .type = p.remote_type,
                                                            .platform = p.platform,
                                                            .created_at = now,
                                                            .updated_at = now}));
    if (!inserted) {
      Log().Debug("remote already exists — created event is a no-op",
                  {{"channelId", p.channel_id.String()}, {"remoteId", p.remote_id}});
    }
    return {};
  }
  if (name == names::kRemoteDeleted) {
    // The row stays and only carries the time of deletion. That time comes from the event, not
    // from the clock, so handling the event again writes the same value.
    return ApplyState<wire::ChannelRemoteDeletedPayload>(
        ctx, repo_, uow_, *event, "delete", [](Row& row, const auto& p) { row.deleted_at = p.at; });
  }
  if (name == names::kRemoteUpdated) return OnRemoteUpdated(ctx, *event);
  // Pinning, archiving and muting pass the channel repository, so that a chat without a row gets
  // one. Their opposites do not: a new row is already unpinned, unarchived and unmuted, so nothing
  // is lost when such an event finds no row.
  if (name == names::kRemotePinned) {
    return ApplyState<ChannelRemoteStatePayload>(
        ctx, repo_, uow_, *event, "pin", [](Row& row, const auto& p) { row.ApplyPinned(p.at); },
        &channel_repo_);
  }
  if (name == names::kRemoteUnpinned) {
    return ApplyState<ChannelRemoteStatePayload>(
        ctx, repo_, uow_, *event, "unpin", [](Row& row, const auto&) { row.ApplyUnpinned(); });
  }
  if (name == names::kRemoteArchived) {
    return ApplyState<ChannelRemoteStatePayload>(
        ctx, repo_, uow_, *event, "archive", [](Row& row, const auto&) { row.ApplyArchived(); },
        &channel_repo_);
  }
  if (name == names::kRemoteUnarchived) {
    return ApplyState<ChannelRemoteStatePayload>(
        ctx, repo_, uow_, *event, "unarchive",
        [](Row& row, const auto&) { row.ApplyUnarchived(); });
  }
  if (name == names::kRemoteMuted) {
    // A mute without an end lasts for ever.
    return ApplyState<ChannelRemoteMutedPayload>(
        ctx, repo_, uow_, *event, "mute",
        [](Row& row, const ChannelRemoteMutedPayload& p) {
          // An unset mute_expiration already means that the chat is not muted, so a mute without
          // an end needs a real value, and Time::Max() is that value. An end later than
          // Time::Max() is cut down to it and so reads as endless too.
          row.ApplyMuted(p.muted_until ? std::min(p.muted_until->time, Time::Max()) : Time::Max());
        },
        &channel_repo_);
  }
  if (name == names::kRemoteUnmuted) {
    return ApplyState<ChannelRemoteStatePayload>(ctx, repo_, uow_, *event, "unmute",
                                                 [](Row& row, const auto&) { row.ApplyUnmuted(); });
  }
  if (name == names::kRemoteMarkedAsUnread) {
    return ApplyState<ChannelRemoteStatePayload>(
        ctx, repo_, uow_, *event, "mark-as-unread",
        [](Row& row, const auto&) { row.ApplyMarkedAsUnread(); });
  }
  if (name == names::kRemoteChatSeen) {
    return ApplyState<ChannelRemoteChatSeenPayload>(
        ctx, repo_, uow_, *event, "chat-seen", [](Row& row, const auto&) { row.ApplyChatSeen(); });
  }
  // The flag only picks the log texts in OnMessage. The direction stored in the row comes from the
  // event's name, in MessageRowOf, so the two must agree.
  if (name == names::kMessageReceived) return OnMessage(ctx, *event, true);
  if (name == names::kMessageSent) return OnMessage(ctx, *event, false);
  if (name == names::kMessageDeleted) return OnMessageDeleted(ctx, *event);
  return {};
}

Result<void> RemoteProjector::OnRemoteUpdated(const Context& ctx, const DomainEventI& event) {
  TRY_ASSIGN(const ChannelRemoteUpdatedPayload p, PayloadOf<ChannelRemoteUpdatedPayload>(event));
  const std::string channel_id = p.channel_id.String();
  return uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(std::optional<projections::Remote> row, repo_.Find(tx, channel_id, p.remote_id));
    if (!row) {
      Log().Warn("remote not found for updated projection — creating stub",
                 {{"channelId", channel_id}, {"remoteId", p.remote_id}});
      TRY_ASSIGN(const std::optional<entities::Channel> channel,
                 channel_repo_.Find(tx, channel_id));
      if (!channel) {
        // The state events merely warn when the channel is unknown, but here it is an error: the
        // stub takes its platform from the channel's record and cannot be built without it. The
        // failure passes through Execute to the caller.
        return Fail(
            "remote updated projector: channel {} not found — cannot resolve platform for stub "
            "remote",
            channel_id);
      }
      row = projections::Remote{.channel_id = channel_id,
                                .remote_id = p.remote_id,
                                .type = p.type,
                                .platform = channel->platform,
                                .created_at = SystemClock().Now()};
    }
    // An existing row takes the event's name and type as well, so a chat whose row was made by a
    // pin gets its name here. An empty name in the event clears the stored one; pin, mute and
    // unread count are kept.
    row->name = p.name;
    row->type = p.type;
    row->updated_at = SystemClock().Now();
    return repo_.Save(tx, *row);
  });
}

Result<void> RemoteProjector::OnMessage(const Context& ctx, const DomainEventI& event,
                                        bool received) {
  TRY_ASSIGN(const projections::Message row, MessageRowOf(event));
  // Stays empty without an announcer, which switches off all the telling below. It is prepared
  // before the transaction opens, so a failure here leaves the message neither stored nor counted,
  // and a later delivery can still be taken as the first.
  std::optional<MessageAnnouncer::Prepared> announcement;
  if (announcer_) {
    TRY_ASSIGN(announcement, announcer_->Prepare(event));
  }
  // Carries out of the transaction whether Stage ran in it. Only tell sets it, and only with an
  // announcement present, so the dereference at the end relies on it.
  bool staged = false;
  // The daemon's event, with the row's mark that it was told: both of them or neither.
  const auto tell = [&](const Context& tx) -> Result<void> {
    if (!announcement) return {};
    TRY(announcer_->Stage(tx, *announcement));
    staged = true;
    return {};
  };
  const Result<void> applied = uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    // Messages of the internal platform have no row; they are counted and told as they come.
    if (row.platform == wire::kPlatformInternal) {
      // Without a message row there is neither a duplicate check nor a mark to set: each delivery
      // goes straight to the chat's row and on to tell.
      TRY(repo_.ApplyLatestMessage(tx, row));
      return tell(tx);
    }
    // Whether this insert made the row decides the counting, so both stay in one transaction. If
    // the count fails, the row goes as well and the next delivery counts as the first; with the
    // row committed alone, that delivery would pass for a duplicate and the message would stay
    // uncounted.
    TRY_ASSIGN(const bool inserted, msg_repo_.InsertIfNew(tx, row));
    if (inserted) {
      TRY(repo_.ApplyLatestMessage(tx, row));
    } else {
      // Stored before: point at the stored row, whoever wrote it, and count nothing again. This
      // is the one place that tells a redelivery from the first delivery, since the message row
      // is written here, before the message projector sees the event.
      Log().Debug(received ? "message_received already projected (duplicate)"
                           : "message_sent already projected (duplicate)",
                  {{"channelId", row.channel_id}, {"messageId", row.platform_message_id}});
      // The stored row can have another id than the one this event carries. If the message was
      // stored as A and the event says B, the chat's last_message_id has to become A, because no
      // row B exists.
      TRY_ASSIGN(const std::optional<projections::Message> stored,
                 msg_repo_.FindByPlatformID(tx, row.channel_id, row.platform_message_id));
      if (stored) {
        projections::Message uncounted = *stored;
        // An empty direction is neither received nor sent, so the chat's latest message can be set
        // from this copy without raising the unread count a second time.
        uncounted.direction.clear();
        TRY(repo_.ApplyLatestMessage(tx, uncounted));
      }
    }
    // Told once per message, by the row's mark: a row that the history wrote first is told now,
    // a delivery again of a message told before is not.
    if (!announcement) return {};
    // With an announcer, a first delivery is inserted, counted, marked and told. A second one
    // finds both the row and the mark and changes no count. A row that was there without the mark
    // is told but not counted.
    TRY_ASSIGN(const bool first_told,
               msg_repo_.MarkAnnounced(tx, row.channel_id, row.platform_message_id));
    if (first_told) return tell(tx);
    return {};
  });
  if (!applied) {
    Log().Warn(
        received ? "failed to apply latest message on message_received"
                 : "failed to apply latest message on message_sent",
        {{"channelId", row.channel_id}, {"remoteId", row.remote_id}, {"error", applied.error()}});
    // Leaves before Announce, so nothing is announced for a message whose transaction failed; the
    // caller gets the error as well as the log.
    return applied;
  }
  // Runs only after the transaction has succeeded: announced from inside it, a message could be
  // told and then rolled back. Duplicates told before leave staged false and end here quietly.
  if (staged) announcer_->Announce(ctx, *announcement);
  return applied;
}

Result<void> RemoteProjector::OnMessageDeleted(const Context& ctx, const DomainEventI& event) {
  TRY_ASSIGN(const ChannelMessageDeletedPayload p, PayloadOf<ChannelMessageDeletedPayload>(event));
  const std::string channel_id = p.channel_id.String();
  // The event names the message by its platform id, while the chat's last_message_id holds row
  // ids, so the stored row is needed to get from one to the other.
  TRY_ASSIGN(const std::optional<projections::Message> row,
             msg_repo_.FindByPlatformID(ctx, channel_id, p.message_id));
  if (!row) {
    Log().Debug("message not projected; skipping remote preview recompute",
                {{"channelId", channel_id}, {"messageId", p.message_id}});
    return {};
  }
  // Channel and chat come from the stored row, so the preview is recomputed for the chat the
  // message was filed under, whatever address the event carries.
  return repo_.RecomputePreviewIfLatest(ctx, row->channel_id, row->remote_id, row->id);
}

// --- Messages ----------------------------------------------------------------------------------

std::vector<std::string> MessageProjector::EventNames() const {
  // The received, sent and deleted events are on RemoteProjector's list too. With both projectors
  // registered, each of them is handled twice: once for the chat's row and once for the message's.
  return {std::string(names::kMessageReceived),  std::string(names::kMessageSent),
          std::string(names::kMessageEdited),    std::string(names::kMessageDeleted),
          std::string(names::kMessageDelivered), std::string(names::kMessageSeen)};
}

Result<void> MessageProjector::Handle(const Context& ctx, const DomainEventPtr& event) {
  const std::string name = event->GetEventName();
  if (name == names::kMessageReceived || name == names::kMessageSent) {
    TRY_ASSIGN(const projections::Message row, MessageRowOf(*event));
    // Has to agree with the same test in RemoteProjector::OnMessage; otherwise internal messages
    // would get rows here that the other projector neither expects nor marks.
    if (row.platform == wire::kPlatformInternal) return {};
    // Where the remote projector has run first, as the module registers them, the row is
    // already there and a redelivery has been logged by it.
    TRY(repo_.InsertIfNew(ctx, row));
    return {};
  }
  if (name == names::kMessageEdited || name == names::kMessageDeleted) {
    const bool edited = name == names::kMessageEdited;
    std::string channel_id;
    std::string message_id;
    // Declared outside the branch because the transaction below reads its text and timestamp. For
    // a deletion it stays at its defaults and is not read.
    ChannelMessageEditedPayload edit;
    if (edited) {
      TRY_ASSIGN(edit, PayloadOf<ChannelMessageEditedPayload>(*event));
      channel_id = edit.channel_id.String();
      message_id = edit.message_id;
    } else {
      TRY_ASSIGN(const ChannelMessageDeletedPayload p,
                 PayloadOf<ChannelMessageDeletedPayload>(*event));
      channel_id = p.channel_id.String();
      message_id = p.message_id;
    }
    return uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
      TRY_ASSIGN(std::optional<projections::Message> row,
                 repo_.FindByPlatformID(tx, channel_id, message_id));
      if (!row) {
        Log().Warn(edited ? "message not found for edit projection"
                          : "message not found for delete projection",
                   {{"channelId", channel_id}, {"messageId", message_id}});
        return {};
      }
      if (edited) {
        row->ApplyEdited(edit.content.text, PeerTime(edit.timestamp));
      } else {
        // An edit carries the time from its event, but a deletion is stamped with the moment it is
        // handled, so handling the same deletion again moves deleted_at.
        row->ApplySoftDelete(SystemClock().Now());
      }
      return repo_.Save(tx, *row);
    });
  }
  if (name == names::kMessageDelivered || name == names::kMessageSeen) {
    const bool delivered = name == names::kMessageDelivered;
    std::string channel_id;
    std::string remote_id;
    std::vector<std::string> ids;
    std::int64_t timestamp = 0;
    if (delivered) {
      TRY_ASSIGN(const wire::ChannelMessageDeliveredPayload p,
                 PayloadOf<wire::ChannelMessageDeliveredPayload>(*event));
      channel_id = p.channel_id.String();
      remote_id = p.remote_id;
      // An absent list and an empty one are treated alike: both end in the skip below, since a
      // receipt without ids names no message whose row could be updated.
      ids = p.message_ids.value_or(std::vector<std::string>());
      timestamp = p.timestamp;
    } else {
      TRY_ASSIGN(const wire::ChannelMessageSeenPayload p,
                 PayloadOf<wire::ChannelMessageSeenPayload>(*event));
      channel_id = p.channel_id.String();
      remote_id = p.remote_id;
      ids = p.message_ids.value_or(std::vector<std::string>());
      timestamp = p.timestamp;
    }
    if (ids.empty()) {
      Log().Debug(delivered ? "message_delivered carries no message IDs (watermark-only) — "
                              "skipping projection"
                            : "message_seen carries no message IDs (watermark-only) — skipping "
                              "projection",
                  {{"channelId", channel_id}, {"remoteId", remote_id}});
      return {};
    }
    // No transaction is opened for the list. If the update of the third of five ids fails, the
    // error returns at once and the last two are not tried.
    for (const std::string& id : ids) {
      TRY_ASSIGN(const std::optional<projections::Message> row,
                 repo_.FindByPlatformID(ctx, channel_id, id));
      if (!row) {
        Log().Debug(delivered ? "message not found for delivered projection (may not be "
                                "projected yet)"
                              : "message not found for seen projection (may not be projected "
                                "yet)",
                    {{"channelId", channel_id}, {"messageId", id}});
        // An unknown message is passed over instead of ending the loop, so the other ids of the
        // same receipt still get their time.
        continue;
      }
      if (delivered) {
        // The receipt has one timestamp for all its ids, so every message found gets the same
        // time. The update goes by row id, which the lookup above has supplied.
        TRY(repo_.UpdateDelivered(ctx, row->id, PeerTime(timestamp)));
      } else {
        TRY(repo_.UpdateSeen(ctx, row->id, PeerTime(timestamp)));
      }
    }
    return {};
  }
  return {};
}

// --- Memberships -------------------------------------------------------------------------------

std::vector<std::string> MembershipProjector::EventNames() const {
  return {std::string(names::kMembershipAdded), std::string(names::kMembershipRemoved)};
}

Result<void> MembershipProjector::Handle(const Context& ctx, const DomainEventPtr& event) {
  const std::string name = event->GetEventName();
  if (name == names::kMembershipAdded) {
    TRY_ASSIGN(const wire::ChannelMembershipAddedPayload p,
               PayloadOf<wire::ChannelMembershipAddedPayload>(*event));
    // Kept in a variable instead of using TRY, so that a failure can be logged with the group and
    // member before it is returned. The braces fill the member record by position: id,
    // administrator flag, joining time.
    Result<void> added = repo_.AddMember(ctx, p.channel_id.String(), p.group_id,
                                         {p.member_id, p.is_admin, p.joined_at});
    if (!added) {
      Log().Warn("failed to add member on membership_added", {{"channelId", p.channel_id.String()},
                                                              {"groupId", p.group_id},
                                                              {"memberId", p.member_id},
                                                              {"error", added.error()}});
    }
    return added;
  }
  if (name == names::kMembershipRemoved) {
    TRY_ASSIGN(const wire::ChannelMembershipRemovedPayload p,
               PayloadOf<wire::ChannelMembershipRemovedPayload>(*event));
    Result<void> removed = repo_.RemoveMember(ctx, p.channel_id.String(), p.group_id, p.member_id);
    if (!removed) {
      Log().Warn("failed to remove member on membership_removed",
                 {{"channelId", p.channel_id.String()},
                  {"groupId", p.group_id},
                  {"memberId", p.member_id},
                  {"error", removed.error()}});
    }
    return removed;
  }
  return {};
}

}  // namespace ostrel::gateway
