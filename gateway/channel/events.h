/*
 * Ties each event of the channel context to a dotted name, and gives the events whose payloads are
 * not in the wire contracts a plain struct that describes its own JSON through a static
 * JsonFields(). MakeEvent joins a name, an entity id, an owner and one payload into a shared
 * envelope, but leaves storing it to the caller. Handlers subscribe by the same name constants and
 * state the payload type they expect. The compiler does not check that a name and a payload belong
 * together, so the code that raises an event and the code that handles it must agree on the pair.
 */
#pragma once

// The domain events of the channel context: their names and the payloads that only this context
// raises. Payloads shared with the daemon are in contracts/wire.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/core/events.h"
#include "gateway/core/local_time.h"

namespace ostrel::gateway {

namespace event_names {
// A name is copied into the envelope and handlers are looked up by it. Changing one of these
// strings therefore cuts events already stored under the old name off from their handlers.
inline constexpr std::string_view kChannelCreated = "channel.channel_created";
inline constexpr std::string_view kChannelConnecting = "channel.channel_connecting";
inline constexpr std::string_view kChannelConnected = "channel.channel_connected";
inline constexpr std::string_view kChannelDisconnected = "channel.channel_disconnected";
inline constexpr std::string_view kChannelDeleted = "channel.channel_deleted";
// The stored channel follows this event and not kChannelConnected: LifecycleHandler is registered
// for the three connection events that start with kGateway. This one also gives rise to
// kSyncStarted.
inline constexpr std::string_view kGatewayConnected = "channel.gateway_connected";
inline constexpr std::string_view kGatewayDisconnected = "channel.gateway_disconnected";
inline constexpr std::string_view kGatewayLoggedOut = "channel.gateway_logged_out";
inline constexpr std::string_view kGatewayPlatformEvent = "channel.gateway_platform_event";
// This name and the next two put a dot after "gateway" where the names above have an underscore. A
// match on the prefix "channel.gateway_" finds kGatewayConnected but not these three.
inline constexpr std::string_view kGatewayHistorySync = "channel.gateway.history_sync";
inline constexpr std::string_view kGatewaySyncComplete = "channel.gateway.sync_complete";
inline constexpr std::string_view kGatewayPictureChanged = "channel.gateway.picture_changed";
// Derived by a handler from kGatewayConnected, as kSyncProgress is from kGatewayHistorySync and
// kSyncCompleted from kGatewaySyncComplete. The name goes into the derived event's id, so after a
// rename a source that is delivered again would yield a second event with another id.
inline constexpr std::string_view kSyncStarted = "channel.sync_started";
inline constexpr std::string_view kSyncProgress = "channel.sync_progress";
inline constexpr std::string_view kSyncCompleted = "channel.sync_completed";
inline constexpr std::string_view kMessagesSynced = "channel.messages_synced";
inline constexpr std::string_view kRemotesSynced = "channel.remotes_synced";
inline constexpr std::string_view kMessageReceived = "channel.message_received";
inline constexpr std::string_view kMessageSent = "channel.message_sent";
inline constexpr std::string_view kMessageEdited = "channel.message_edited";
inline constexpr std::string_view kMessageDeleted = "channel.message_deleted";
inline constexpr std::string_view kMessageDelivered = "channel.message_delivered";
inline constexpr std::string_view kMessageSeen = "channel.message_seen";
inline constexpr std::string_view kRemoteCreated = "channel.remote_created";
inline constexpr std::string_view kRemoteUpdated = "channel.remote_updated";
inline constexpr std::string_view kRemoteDeleted = "channel.remote_deleted";
inline constexpr std::string_view kRemotePinned = "channel.remote_pinned";
inline constexpr std::string_view kRemoteUnpinned = "channel.remote_unpinned";
inline constexpr std::string_view kRemoteArchived = "channel.remote_archived";
inline constexpr std::string_view kRemoteUnarchived = "channel.remote_unarchived";
// Has a payload of its own, because a mute can carry an end time. Its counterpart kRemoteUnmuted
// uses the shared ChannelRemoteStatePayload.
inline constexpr std::string_view kRemoteMuted = "channel.remote_muted";
inline constexpr std::string_view kRemoteUnmuted = "channel.remote_unmuted";
inline constexpr std::string_view kRemoteMarkedAsUnread = "channel.remote_marked_as_unread";
inline constexpr std::string_view kRemoteChatSeen = "channel.remote_chat_seen";
inline constexpr std::string_view kMembershipAdded = "channel.membership_added";
inline constexpr std::string_view kMembershipRemoved = "channel.membership_removed";
inline constexpr std::string_view kPresenceUpdated = "channel.presence_updated";
// The payload of this event names its chat by chat_id, while that of kPresenceUpdated has a
// remote_id.
inline constexpr std::string_view kChatPresenceUpdated = "channel.chat_presence_updated";
}  // namespace event_names

// The payload of the six chat-state events that carry nothing more than the moment: pinned,
// unpinned, archived, unarchived, unmuted and marked as unread.
struct ChannelRemoteStatePayload {
  Uuid channel_id;
  std::string remote_id;
  Time at;
  // The envelope has an owner as well, passed to MakeEvent apart from the payload. The two are not
  // compared, so the caller must give the same owner in both places.
  std::string owner_id;

  static constexpr auto JsonFields() {
    // The aliases below are this very type and not copies of it, so the type name given here is
    // the same for all six events. Code that needs to tell pinned from archived must look at the
    // event's name, and overloads on the aliases would clash.
    return json::Fields("ChannelRemoteStatePayload",
                        json::Field("channelId", &ChannelRemoteStatePayload::channel_id),
                        json::Field("remoteId", &ChannelRemoteStatePayload::remote_id),
                        json::Field("at", &ChannelRemoteStatePayload::at),
                        json::Field("ownerId", &ChannelRemoteStatePayload::owner_id));
  }
};
using ChannelRemotePinnedPayload = ChannelRemoteStatePayload;
using ChannelRemoteUnpinnedPayload = ChannelRemoteStatePayload;
using ChannelRemoteArchivedPayload = ChannelRemoteStatePayload;
using ChannelRemoteUnarchivedPayload = ChannelRemoteStatePayload;
using ChannelRemoteUnmutedPayload = ChannelRemoteStatePayload;
using ChannelRemoteMarkedAsUnreadPayload = ChannelRemoteStatePayload;

struct ChannelCreatedPayload {
  // The empty braces value-initialise a member that a designated initialiser leaves out, so a
  // partly filled payload holds empty or zero values and not leftovers. The other structs below do
  // the same.
  Uuid channel_id{};
  std::string name{};
  std::string platform{};
  std::string owner_id{};

  // Built from pointers to members, so no instance is needed to ask for the description. The keys
  // are spelled out by hand: renaming a C++ member leaves the JSON as it is, while editing a
  // string changes what readers of stored events must look for.
  static constexpr auto JsonFields() {
    return json::Fields("ChannelCreatedPayload",
                        json::Field("channelId", &ChannelCreatedPayload::channel_id),
                        json::Field("name", &ChannelCreatedPayload::name),
                        json::Field("platform", &ChannelCreatedPayload::platform),
                        json::Field("ownerId", &ChannelCreatedPayload::owner_id));
  }
};

// Carries no account id, unlike the connected payload below, which adds owner_remote_id.
struct ChannelConnectingPayload {
  Uuid channel_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelConnectingPayload",
                        json::Field("channelId", &ChannelConnectingPayload::channel_id),
                        json::Field("ownerId", &ChannelConnectingPayload::owner_id));
  }
};

// A different type from wire::ChannelConnectedPayload, which the handlers read from
// kGatewayConnected. The short names are equal, so inside this namespace the wire:: qualifier
// decides which of the two is meant.
struct ChannelConnectedPayload {
  Uuid channel_id{};
  // The account on the platform's side, as opposed to owner_id, which is the owner that the
  // envelope also names.
  std::string owner_remote_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelConnectedPayload",
                        json::Field("channelId", &ChannelConnectedPayload::channel_id),
                        json::Field("ownerRemoteId", &ChannelConnectedPayload::owner_remote_id),
                        json::Field("ownerId", &ChannelConnectedPayload::owner_id));
  }
};

// As with the connected payload, the wire contracts have a type of the same short name, and the
// handler for kGatewayDisconnected uses that one.
struct ChannelDisconnectedPayload {
  Uuid channel_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelDisconnectedPayload",
                        json::Field("channelId", &ChannelDisconnectedPayload::channel_id),
                        json::Field("ownerId", &ChannelDisconnectedPayload::owner_id));
  }
};

struct ChannelDeletedPayload {
  Uuid channel_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelDeletedPayload",
                        json::Field("channelId", &ChannelDeletedPayload::channel_id),
                        json::Field("ownerId", &ChannelDeletedPayload::owner_id));
  }
};

// Source of the progress told to the daemon: a handler copies the type and the percentage into a
// wire::ChannelSyncProgressPayload and stores it as a new event.
struct ChannelGatewayHistorySyncPayload {
  Uuid channel_id{};
  std::string owner_id{};
  std::string history_sync_type{};
  // Unsigned here but signed in the wire payload, so the handler converts it. The field is not
  // marked OmitEmpty, so a progress of 0 is still written as a number.
  std::uint32_t percent{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelGatewayHistorySyncPayload",
        json::Field("channelId", &ChannelGatewayHistorySyncPayload::channel_id),
        json::Field("ownerId", &ChannelGatewayHistorySyncPayload::owner_id),
        json::Field("historySyncType", &ChannelGatewayHistorySyncPayload::history_sync_type),
        json::Field("percent", &ChannelGatewayHistorySyncPayload::percent));
  }
};

// Has no time of its own. The handler that derives kSyncCompleted from it fills completed_at from
// the system clock when it runs.
struct ChannelGatewaySyncCompletePayload {
  Uuid channel_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelGatewaySyncCompletePayload",
                        json::Field("channelId", &ChannelGatewaySyncCompletePayload::channel_id),
                        json::Field("ownerId", &ChannelGatewaySyncCompletePayload::owner_id));
  }
};

// The fullest of the message payloads: it holds both ids of the message, three time values and the
// platform's own data, so that a reader need not fetch the row first.
struct ChannelMessageSentPayload {
  Uuid channel_id{};
  std::string message_id{};
  // A Uuid, while message_id is free text. The two are separate keys in the JSON and must not be
  // swapped; the edited and deleted payloads carry message_id alone.
  Uuid internal_message_id{};
  std::string remote_id{};
  std::string sender_id{};
  bool is_group{};
  // A bare integer beside two Time values. The type does not show its unit, so do not compare it
  // with occurred_at or observed_at without converting.
  std::int64_t timestamp{};
  Time occurred_at{};
  Time observed_at{};
  std::string message_type{};
  // Passed on as raw JSON, so this struct puts no shape on it; message_type is the field that goes
  // with it. An empty value leaves the key out of the output, and so it does for platform_data.
  json::RawJson content{};
  std::string platform{};
  json::RawJson platform_data{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageSentPayload",
        json::Field("channelId", &ChannelMessageSentPayload::channel_id),
        json::Field("messageId", &ChannelMessageSentPayload::message_id),
        json::Field("internalMessageId", &ChannelMessageSentPayload::internal_message_id),
        json::Field("remoteId", &ChannelMessageSentPayload::remote_id),
        json::Field("senderId", &ChannelMessageSentPayload::sender_id),
        json::Field("isGroup", &ChannelMessageSentPayload::is_group),
        json::Field("timestamp", &ChannelMessageSentPayload::timestamp),
        json::Field("occurredAt", &ChannelMessageSentPayload::occurred_at),
        json::Field("observedAt", &ChannelMessageSentPayload::observed_at),
        json::Field("messageType", &ChannelMessageSentPayload::message_type),
        json::Field("content", &ChannelMessageSentPayload::content).OmitEmpty(),
        json::Field("platform", &ChannelMessageSentPayload::platform),
        json::Field("platformData", &ChannelMessageSentPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelMessageSentPayload::owner_id));
  }
};

// Has neither the internal id nor the group flag of the sent payload. A reader finds the message
// by channel_id, remote_id and message_id.
struct ChannelMessageEditedPayload {
  Uuid channel_id{};
  std::string message_id{};
  std::string remote_id{};
  std::string sender_id{};
  std::int64_t timestamp{};
  std::string message_type{};
  json::RawJson content{};
  std::string platform{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelMessageEditedPayload",
                        json::Field("channelId", &ChannelMessageEditedPayload::channel_id),
                        json::Field("messageId", &ChannelMessageEditedPayload::message_id),
                        json::Field("remoteId", &ChannelMessageEditedPayload::remote_id),
                        json::Field("senderId", &ChannelMessageEditedPayload::sender_id),
                        json::Field("timestamp", &ChannelMessageEditedPayload::timestamp),
                        json::Field("messageType", &ChannelMessageEditedPayload::message_type),
                        json::Field("content", &ChannelMessageEditedPayload::content).OmitEmpty(),
                        json::Field("platform", &ChannelMessageEditedPayload::platform),
                        json::Field("ownerId", &ChannelMessageEditedPayload::owner_id));
  }
};

// Names the message and nothing of what it said, who sent it or when. The one moment a reader gets
// is the time of the envelope.
struct ChannelMessageDeletedPayload {
  Uuid channel_id{};
  std::string message_id{};
  std::string remote_id{};
  std::string platform{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelMessageDeletedPayload",
                        json::Field("channelId", &ChannelMessageDeletedPayload::channel_id),
                        json::Field("messageId", &ChannelMessageDeletedPayload::message_id),
                        json::Field("remoteId", &ChannelMessageDeletedPayload::remote_id),
                        json::Field("platform", &ChannelMessageDeletedPayload::platform),
                        json::Field("ownerId", &ChannelMessageDeletedPayload::owner_id));
  }
};

struct ChannelRemoteCreatedPayload {
  Uuid channel_id{};
  std::string remote_id{};
  // Written as "remoteType", while ChannelRemoteUpdatedPayload writes its counterpart as "type".
  // Both payloads are republished unchanged as integration events, so making the keys alike would
  // change what the receivers read.
  std::string remote_type{};
  std::string owner_id{};
  std::string platform{};

  static constexpr auto JsonFields() {
    return json::Fields("ChannelRemoteCreatedPayload",
                        json::Field("channelId", &ChannelRemoteCreatedPayload::channel_id),
                        json::Field("remoteId", &ChannelRemoteCreatedPayload::remote_id),
                        json::Field("remoteType", &ChannelRemoteCreatedPayload::remote_type),
                        json::Field("ownerId", &ChannelRemoteCreatedPayload::owner_id),
                        json::Field("platform", &ChannelRemoteCreatedPayload::platform));
  }
};

struct ChannelRemoteUpdatedPayload {
  Uuid channel_id{};
  std::string remote_id{};
  std::string type{};
  std::string name{};
  // Without a value the key is left out, so a reader must be ready for a missing "description" and
  // not expect a null.
  std::optional<std::string> description{};
  Time observed_at{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemoteUpdatedPayload",
        json::Field("channelId", &ChannelRemoteUpdatedPayload::channel_id),
        json::Field("remoteId", &ChannelRemoteUpdatedPayload::remote_id),
        json::Field("type", &ChannelRemoteUpdatedPayload::type),
        json::Field("name", &ChannelRemoteUpdatedPayload::name),
        json::Field("description", &ChannelRemoteUpdatedPayload::description).OmitEmpty(),
        json::Field("observedAt", &ChannelRemoteUpdatedPayload::observed_at),
        json::Field("ownerId", &ChannelRemoteUpdatedPayload::owner_id));
  }
};

// The shared chat-state payload with an end time added, which is why it is a struct of its own and
// not a seventh alias.
struct ChannelRemoteMutedPayload {
  Uuid channel_id{};
  std::string remote_id{};
  // A Time, whereas the end of the mute is a LocalTime. Compare the two as moments, not by their
  // written text.
  Time at{};
  // In the gateway's local time zone, as readers of this event have always had it.
  std::optional<LocalTime> muted_until{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemoteMutedPayload",
        json::Field("channelId", &ChannelRemoteMutedPayload::channel_id),
        json::Field("remoteId", &ChannelRemoteMutedPayload::remote_id),
        json::Field("at", &ChannelRemoteMutedPayload::at),
        json::Field("mutedUntil", &ChannelRemoteMutedPayload::muted_until).OmitEmpty(),
        json::Field("ownerId", &ChannelRemoteMutedPayload::owner_id));
  }
};

struct ChannelRemoteChatSeenPayload {
  Uuid channel_id{};
  std::string remote_id{};
  Time at{};
  // May be unset, and then the key is absent: the chat was seen, but the event does not say up to
  // which message.
  std::optional<std::string> last_read_message_id{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemoteChatSeenPayload",
        json::Field("channelId", &ChannelRemoteChatSeenPayload::channel_id),
        json::Field("remoteId", &ChannelRemoteChatSeenPayload::remote_id),
        json::Field("at", &ChannelRemoteChatSeenPayload::at),
        json::Field("lastReadMessageId", &ChannelRemoteChatSeenPayload::last_read_message_id)
            .OmitEmpty(),
        json::Field("ownerId", &ChannelRemoteChatSeenPayload::owner_id));
  }
};

// Has no channel, message or owner id, so it cannot stand as an event payload by itself; it only
// makes sense next to a message that has them.
struct WhatsAppChannelMessageReceivedPlatformData {
  bool is_ephemeral{};
  bool is_view_once{};
  bool is_group{};
  std::string push_name{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "WhatsAppChannelMessageReceivedPlatformData",
        json::Field("isEphemeral", &WhatsAppChannelMessageReceivedPlatformData::is_ephemeral),
        json::Field("isViewOnce", &WhatsAppChannelMessageReceivedPlatformData::is_view_once),
        json::Field("isGroup", &WhatsAppChannelMessageReceivedPlatformData::is_group),
        json::Field("pushName", &WhatsAppChannelMessageReceivedPlatformData::push_name));
  }
};

struct WhatsAppChannelMessageSentPlatformData {
  // The same fact as is_group in ChannelMessageSentPayload, under the same key. If both are filled
  // for one message, they have to agree.
  bool is_group{};

  static constexpr auto JsonFields() {
    return json::Fields("WhatsAppChannelMessageSentPlatformData",
                        json::Field("isGroup", &WhatsAppChannelMessageSentPlatformData::is_group));
  }
};

struct InternalChannelMessageReceivedPlatformData {
  // A std::map iterates in key order, so entries added as "b" then "a" are visited as "a" then "b"
  // whatever the order of insertion. The field is not marked OmitEmpty, so the key stays even when
  // the map is empty.
  std::map<std::string, json::Value> metadata{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "InternalChannelMessageReceivedPlatformData",
        json::Field("metadata", &InternalChannelMessageReceivedPlatformData::metadata));
  }
};

struct InternalChannelMessageSentPlatformData {
  // The same shape as the received variant, but a separate type with its own name in JsonFields,
  // so a field added to one does not appear in the other.
  std::map<std::string, json::Value> metadata{};

  static constexpr auto JsonFields() {
    return json::Fields("InternalChannelMessageSentPlatformData",
                        json::Field("metadata", &InternalChannelMessageSentPlatformData::metadata));
  }
};
// A domain event of `name` about the entity, as a shared envelope ready to store.
template <typename Payload>
DomainEventPtr MakeEvent(std::string_view name, const Uuid& entity_id, std::string owner_id,
                         Payload payload, const Clock& clock = SystemClock()) {
  // Owner and payload were taken by value and are moved on, so a large message body is not copied
  // again here. The name is copied into a string of its own, so the caller's view need not outlive
  // the call. Payload is deduced from the argument, which fixes the envelope's type before the
  // pointer is converted to DomainEventPtr. A test can pass its own clock to get a predictable
  // time.
  return std::make_shared<DomainEvent<Payload>>(
      NewDomainEvent(std::string(name), entity_id, std::move(owner_id), std::move(payload), clock));
}

}  // namespace ostrel::gateway
