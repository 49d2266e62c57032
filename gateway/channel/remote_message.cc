/*
 * Rebuilds chats and messages from stored values and applies changes to them. A change first
 * checks the current state and refuses through Refuse before it touches a field; then it sets the
 * field, raises the version and adds one domain event. For a chat the last two steps are in Raise,
 * while Message does them in place. The field must be set before the event is made, since the
 * payload is filled from the members. Rebuilding copies its parameters unchecked and adds no
 * event.
 */
#include "gateway/channel/remote_message.h"

#include "contracts/wire/payloads.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"

namespace ostrel::gateway::entities {
namespace {

namespace names = event_names;

// Returns the unexpected side alone, so it converts to the Result of whichever method refuses.
std::unexpected<Error> Refuse(std::string_view code, std::string message) {
  return Fail(ChannelError(code, std::move(message)));
}

}  // namespace

Remote ReconstructRemote(const ReconstructRemoteParams& p) {
  Remote remote;
  // Assigns only the BaseEntity part of the object, which brings in the identifier, both times and
  // the version; the chat's own fields follow one by one. A new field must be copied here too, or
  // it silently keeps its default after loading.
  static_cast<BaseEntity&>(remote) = ReconstructBaseEntity(
      {.id = p.id, .created_at = p.created_at, .updated_at = p.updated_at, .version = p.version});
  remote.channel_id_ = p.channel_id;
  remote.remote_id_ = p.remote_id;
  remote.remote_type_ = p.remote_type;
  remote.owner_id_ = p.owner_id;
  remote.platform_ = p.platform;
  remote.deleted_at_ = p.deleted_at;
  remote.pinned_at_ = p.pinned_at;
  remote.archived_ = p.archived;
  remote.mute_expiration_ = p.mute_expiration;
  remote.marked_as_unread_ = p.marked_as_unread;
  return remote;
}

// Picks the payload type by event name: muted, chat seen and deleted have their own, and the other
// names share ChannelRemoteStatePayload. A new event that carries more than the chat and the time
// needs its own branch, or it falls into the last one. `at` goes into the payload, whereas `clock`
// is for the version step.
void Remote::Raise(std::string_view name, Time at, const Clock& clock) {
  (void)IncrementVersion(clock);
  if (name == names::kRemoteMuted) {
    // Reads mute_expiration_, so Mute has to store the new value before it calls Raise.
    AddDomainEvent(MakeEvent(
        name, id.UUID(), owner_id_,
        ChannelRemoteMutedPayload{.channel_id = channel_id_,
                                  .remote_id = remote_id_,
                                  .at = at,
                                  .muted_until = mute_expiration_
                                                     ? std::optional(LocalTime{*mute_expiration_})
                                                     : std::nullopt,
                                  .owner_id = owner_id_}));
  } else if (name == names::kRemoteChatSeen) {
    AddDomainEvent(MakeEvent(
        name, id.UUID(), owner_id_,
        ChannelRemoteChatSeenPayload{
            .channel_id = channel_id_, .remote_id = remote_id_, .at = at, .owner_id = owner_id_}));
  } else if (name == names::kRemoteDeleted) {
    AddDomainEvent(MakeEvent(
        name, id.UUID(), owner_id_,
        wire::ChannelRemoteDeletedPayload{
            .channel_id = channel_id_, .remote_id = remote_id_, .at = at, .owner_id = owner_id_}));
  } else {
    AddDomainEvent(MakeEvent(
        name, id.UUID(), owner_id_,
        ChannelRemoteStatePayload{
            .channel_id = channel_id_, .remote_id = remote_id_, .at = at, .owner_id = owner_id_}));
  }
}

Result<void> Remote::Pin(Time at) {
  // The deleted check comes first, so a chat that is both deleted and pinned is refused as
  // deleted.
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot pin a deleted remote");
  if (pinned_at_) return Refuse(CodeRemoteAlreadyPinned, "remote is already pinned");
  pinned_at_ = at;
  Raise(names::kRemotePinned, at);
  return {};
}

Result<void> Remote::Unpin() {
  if (!pinned_at_) return Refuse(CodeRemoteNotPinned, "remote is not pinned");
  pinned_at_.reset();
  Raise(names::kRemoteUnpinned, SystemClock().Now());
  return {};
}

Result<void> Remote::Archive() {
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot archive a deleted remote");
  if (archived_) return Refuse(CodeRemoteAlreadyArchived, "remote is already archived");
  archived_ = true;
  Raise(names::kRemoteArchived, SystemClock().Now());
  return {};
}

Result<void> Remote::Unarchive() {
  if (!archived_) return Refuse(CodeRemoteNotArchived, "remote is not archived");
  archived_ = false;
  Raise(names::kRemoteUnarchived, SystemClock().Now());
  return {};
}

// Not refused when already muted: a second call replaces the expiration and raises another event.
// `until` is not compared with the present time.
Result<void> Remote::Mute(Time until) {
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot mute a deleted remote");
  mute_expiration_ = until;
  Raise(names::kRemoteMuted, SystemClock().Now());
  return {};
}

// Succeeds for a chat that is not muted as well, still with an event and a new version.
Result<void> Remote::Unmute() {
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot unmute a deleted remote");
  mute_expiration_.reset();
  Raise(names::kRemoteUnmuted, SystemClock().Now());
  return {};
}

Result<void> Remote::MarkAsUnread() {
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot mark a deleted remote as unread");
  marked_as_unread_ = true;
  Raise(names::kRemoteMarkedAsUnread, SystemClock().Now());
  return {};
}

Result<void> Remote::MarkChatSeen() {
  if (deleted_at_) return Refuse(CodeRemoteDeleted, "cannot mark a deleted remote as seen");
  // Clears the mark whether or not it was set; the event goes out in both cases.
  marked_as_unread_ = false;
  Raise(names::kRemoteChatSeen, SystemClock().Now());
  return {};
}

// Leaves pin, archive and mute as they are, so a deleted chat can still be unpinned or unarchived
// afterwards.
Result<void> Remote::MarkDeleted(Time at) {
  if (deleted_at_) return Refuse(CodeRemoteAlreadyDeleted, "remote is already deleted");
  deleted_at_ = at;
  Raise(names::kRemoteDeleted, at);
  return {};
}

Message ReconstructMessage(const ReconstructMessageParams& p) {
  Message message;
  static_cast<BaseEntity&>(message) = ReconstructBaseEntity(
      {.id = p.id, .created_at = p.created_at, .updated_at = p.updated_at, .version = p.version});
  message.channel_id_ = p.channel_id;
  message.remote_id_ = p.remote_id;
  message.platform_message_id_ = p.platform_message_id;
  message.direction_ = p.direction;
  message.content_ = p.content;
  message.owner_id_ = p.owner_id;
  message.occurred_at_ = p.occurred_at;
  message.edited_at_ = p.edited_at;
  message.deleted_at_ = p.deleted_at;
  message.sender_remote_id_ = p.sender_remote_id;
  message.platform_ = p.platform;
  message.message_type_ = p.message_type;
  return message;
}

Result<void> Message::Edit(std::string content, Time at) {
  if (deleted_at_) return Refuse(CodeMessageDeleted, "cannot edit a deleted message");
  // Moved before the event is built, so the payload below has to read content_; the parameter no
  // longer holds the text. Equal or empty text is accepted and counts as an edit.
  content_ = std::move(content);
  edited_at_ = at;
  (void)IncrementVersion();
  // The event is raised for the entity's own identifier, while message_id in the payload is the
  // platform's.
  AddDomainEvent(MakeEvent(names::kMessageEdited, id.UUID(), owner_id_,
                           ChannelMessageEditedPayload{.channel_id = channel_id_,
                                                       .message_id = platform_message_id_,
                                                       .remote_id = remote_id_,
                                                       .sender_id = sender_remote_id_,
                                                       .timestamp = at.Unix(),
                                                       .message_type = message_type_,
                                                       .content = {content_},
                                                       .platform = platform_,
                                                       .owner_id = owner_id_}));
  return {};
}

// Only sets the time: the content stays in the object. From then on Edit and a second SoftDelete
// are refused.
Result<void> Message::SoftDelete(Time at) {
  if (deleted_at_) return Refuse(CodeMessageAlreadyDeleted, "message is already deleted");
  deleted_at_ = at;
  (void)IncrementVersion();
  AddDomainEvent(MakeEvent(names::kMessageDeleted, id.UUID(), owner_id_,
                           ChannelMessageDeletedPayload{.channel_id = channel_id_,
                                                        .message_id = platform_message_id_,
                                                        .remote_id = remote_id_,
                                                        .platform = platform_,
                                                        .owner_id = owner_id_}));
  return {};
}

}  // namespace ostrel::gateway::entities
