/*
 * Defines plain records whose static JsonFields tie each JSON key to a member, in the order in
 * which the keys are written. The JSON code under base/json reads those descriptions, so the
 * records hold no writing code of their own. Two shapes are templates over a name, which gives
 * events with equal fields separate types and separate names. At the end, a table entry type links
 * an event's name to the function that describes its payload record.
 */
#pragma once

// The payload records shared with the daemon: the payloads of the integration events that the
// gateway writes into the shared outbox, and of most of the domain events they are made from. Keys
// are written in the order listed, and "required" is the contract's annotation, which nothing here
// enforces: zero values travel as they are. Raw JSON marked to be omitted is left out when empty;
// unmarked raw JSON is written as null. A list of text is null when absent and [] when empty.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace ostrel::wire {

// The channel is connected, or disconnected: one shape under two names.
template <const char* kName>
struct ConnectionPayload {
  // The channel identifier comes first in every record of this file.
  Uuid channel_id;
  std::string platform;  // a ChannelKind value
  // Already encoded JSON, carried through as it is. When it is empty, the key platformData is
  // missing from the object, so a reader must not expect it.
  json::RawJson platform_data;
  std::string owner_id;

  // Pairs each key with a pointer to its member. A member that is not listed here does not reach
  // the JSON, and moving a line changes the order of the keys. The record's name is the template
  // argument, so one body serves both names.
  static constexpr auto JsonFields() {
    return json::Fields(kName,
                        json::Field("channelId", &ConnectionPayload::channel_id).Rules("required"),
                        json::Field("platform", &ConnectionPayload::platform)
                            .Rules("required")
                            .Describe("A ChannelKind value."),
                        json::Field("platformData", &ConnectionPayload::platform_data).OmitEmpty(),
                        json::Field("ownerId", &ConnectionPayload::owner_id).Rules("required"));
  }
};
// The names are arrays and not literals in the alias, because a string literal cannot be a
// template argument for a pointer. Being inline, each is one object in the whole program, so the
// alias means the same type in every source file that includes this header. Two arrays have two
// addresses, which makes the connected and disconnected payloads different types that cannot be
// mixed up by accident.
inline constexpr char kChannelConnectedPayload[] = "ChannelConnectedPayload";
inline constexpr char kChannelDisconnectedPayload[] = "ChannelDisconnectedPayload";
using ChannelConnectedPayload = ConnectionPayload<kChannelConnectedPayload>;
using ChannelDisconnectedPayload = ConnectionPayload<kChannelDisconnectedPayload>;

// Messages of a synchronisation, or chats of a contact snapshot, were stored: one shape under two
// names.
template <const char* kName>
struct SyncedPayload {
  Uuid channel_id;
  // Here the owner follows the channel directly, while the connection payload ends with it. The
  // order of the keys differs between records, so take it from each record and not from its
  // neighbour.
  std::string owner_id;
  // Neither count is marked to be omitted, so a synchronisation that stored nothing still writes
  // "total":0 and "inserted":0 when both are zero.
  std::int32_t total = 0;
  std::int32_t inserted = 0;

  static constexpr auto JsonFields() {
    // As in the connection payload, the name comes from the template argument, and the same four
    // fields serve messages and chats.
    return json::Fields(kName,
                        json::Field("channelId", &SyncedPayload::channel_id).Rules("required"),
                        json::Field("ownerId", &SyncedPayload::owner_id).Rules("required"),
                        json::Field("total", &SyncedPayload::total).Rules("required"),
                        json::Field("inserted", &SyncedPayload::inserted).Rules("required"));
  }
};
// Separate arrays again, so that the two aliases are distinct types and each is described under
// its own name.
inline constexpr char kChannelMessagesSyncedPayload[] = "ChannelMessagesSyncedPayload";
inline constexpr char kChannelRemotesSyncedPayload[] = "ChannelRemotesSyncedPayload";
using ChannelMessagesSyncedPayload = SyncedPayload<kChannelMessagesSyncedPayload>;
using ChannelRemotesSyncedPayload = SyncedPayload<kChannelRemotesSyncedPayload>;

// The linked account logged the channel out.
struct ChannelLoggedOutPayload {
  Uuid channel_id;
  // Free text: unlike the platform below, it is not described as a value of an enumeration.
  std::string reason;
  std::string platform;  // a ChannelKind value
  // Left out of the JSON when empty, as in the connection payload; the reason and the platform are
  // written even when they are empty text.
  json::RawJson platform_data;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelLoggedOutPayload",
        json::Field("channelId", &ChannelLoggedOutPayload::channel_id).Rules("required"),
        json::Field("reason", &ChannelLoggedOutPayload::reason).Rules("required"),
        json::Field("platform", &ChannelLoggedOutPayload::platform)
            .Rules("required")
            .Describe("A ChannelKind value."),
        json::Field("platformData", &ChannelLoggedOutPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelLoggedOutPayload::owner_id).Rules("required"));
  }
};

// A history synchronisation began.
struct ChannelSyncStartedPayload {
  Uuid channel_id;
  std::string owner_id;
  // The started, progress and completed records share only the channel and the owner. They carry
  // no identifier of the synchronisation itself, so a reader cannot tell two runs on one channel
  // apart by a key.
  Time started_at;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncStartedPayload",
        json::Field("channelId", &ChannelSyncStartedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncStartedPayload::owner_id).Rules("required"),
        json::Field("startedAt", &ChannelSyncStartedPayload::started_at).Rules("required"));
  }
};

// A history synchronisation progressed.
struct ChannelSyncProgressPayload {
  Uuid channel_id;
  std::string owner_id;
  // Lower-case text, "initial" or "recent", unlike the upper-case platform values in other
  // records. The type stays a string, so other text would pass through unchanged.
  std::string history_sync_type;  // a HistorySyncType value
  // A whole number with no range checked here. Zero is written as "percent":0 and is not taken for
  // a missing value.
  std::int32_t percent = 0;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncProgressPayload",
        json::Field("channelId", &ChannelSyncProgressPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncProgressPayload::owner_id).Rules("required"),
        json::Field("historySyncType", &ChannelSyncProgressPayload::history_sync_type)
            .Rules("required")
            .Describe("A HistorySyncType value."),
        json::Field("percent", &ChannelSyncProgressPayload::percent).Rules("required"));
  }
};

// A history synchronisation ended.
struct ChannelSyncCompletedPayload {
  Uuid channel_id;
  std::string owner_id;
  // The counterpart of startedAt in the started record, under a key of its own, so a reader
  // handles the two by different names.
  Time completed_at;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncCompletedPayload",
        json::Field("channelId", &ChannelSyncCompletedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncCompletedPayload::owner_id).Rules("required"),
        json::Field("completedAt", &ChannelSyncCompletedPayload::completed_at).Rules("required"));
  }
};

// A chat was deleted.
struct ChannelRemoteDeletedPayload {
  Uuid channel_id;
  std::string remote_id;
  // The key is just "at", unlike the longer names for times in the other records.
  Time at;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemoteDeletedPayload",
        json::Field("channelId", &ChannelRemoteDeletedPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelRemoteDeletedPayload::remote_id).Rules("required"),
        json::Field("at", &ChannelRemoteDeletedPayload::at).Rules("required"),
        json::Field("ownerId", &ChannelRemoteDeletedPayload::owner_id).Rules("required"));
  }
};

// Someone joined a group.
struct ChannelMembershipAddedPayload {
  Uuid channel_id;
  std::string group_id;
  std::string member_id;
  // Has no "required" annotation, and the same holds for every bool in this file. False is an
  // ordinary value and is still written, as "isAdmin":false, because the field is not marked to be
  // omitted.
  bool is_admin = false;
  Time joined_at;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMembershipAddedPayload",
        json::Field("channelId", &ChannelMembershipAddedPayload::channel_id).Rules("required"),
        json::Field("groupId", &ChannelMembershipAddedPayload::group_id).Rules("required"),
        json::Field("memberId", &ChannelMembershipAddedPayload::member_id).Rules("required"),
        json::Field("isAdmin", &ChannelMembershipAddedPayload::is_admin),
        json::Field("joinedAt", &ChannelMembershipAddedPayload::joined_at).Rules("required"),
        json::Field("ownerId", &ChannelMembershipAddedPayload::owner_id).Rules("required"));
  }
};

// Someone left a group.
struct ChannelMembershipRemovedPayload {
  Uuid channel_id;
  std::string group_id;
  std::string member_id;
  // Takes the place of joinedAt. The removal record has no isAdmin, so a reader who needs to know
  // the member's former role must have kept it from elsewhere.
  Time removed_at;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMembershipRemovedPayload",
        json::Field("channelId", &ChannelMembershipRemovedPayload::channel_id).Rules("required"),
        json::Field("groupId", &ChannelMembershipRemovedPayload::group_id).Rules("required"),
        json::Field("memberId", &ChannelMembershipRemovedPayload::member_id).Rules("required"),
        json::Field("removedAt", &ChannelMembershipRemovedPayload::removed_at).Rules("required"),
        json::Field("ownerId", &ChannelMembershipRemovedPayload::owner_id).Rules("required"));
  }
};

// Someone is typing or recording in a chat.
struct ChannelChatPresenceUpdatedPayload {
  Uuid channel_id;
  std::string chat_id;
  std::string sender_id;
  // One of the lower-case values, such as "composing". The upper-case "COMPOSING" belongs to
  // PresenceType and would not compare equal.
  std::string state;  // a ChatPresenceType value
  Time observed_at;
  std::string owner_id;

  // The chat and the sender are separate keys, since in a group the one who is typing is not the
  // chat itself.
  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelChatPresenceUpdatedPayload",
        json::Field("channelId", &ChannelChatPresenceUpdatedPayload::channel_id).Rules("required"),
        json::Field("chatId", &ChannelChatPresenceUpdatedPayload::chat_id).Rules("required"),
        json::Field("senderId", &ChannelChatPresenceUpdatedPayload::sender_id).Rules("required"),
        json::Field("state", &ChannelChatPresenceUpdatedPayload::state)
            .Rules("required")
            .Describe("A ChatPresenceType value."),
        json::Field("observedAt", &ChannelChatPresenceUpdatedPayload::observed_at)
            .Rules("required"),
        json::Field("ownerId", &ChannelChatPresenceUpdatedPayload::owner_id).Rules("required"));
  }
};

// Someone came online or went away.
struct ChannelPresenceUpdatedPayload {
  Uuid channel_id;
  std::string remote_id;
  // The sense is negative: false, the default, means that the contact is online, and true that
  // they went away. A record left at its default therefore reports someone as available.
  bool unavailable = false;
  // The only optional number in these records. Without a value the key lastSeen is left out, so a
  // reader can tell "not known" from a number. It is a plain integer and not a Time like
  // observed_at, so the two are not written by the same type and should not be compared without
  // conversion.
  std::optional<std::int64_t> last_seen;
  Time observed_at;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelPresenceUpdatedPayload",
        json::Field("channelId", &ChannelPresenceUpdatedPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelPresenceUpdatedPayload::remote_id).Rules("required"),
        json::Field("unavailable", &ChannelPresenceUpdatedPayload::unavailable),
        json::Field("lastSeen", &ChannelPresenceUpdatedPayload::last_seen).OmitEmpty(),
        json::Field("observedAt", &ChannelPresenceUpdatedPayload::observed_at).Rules("required"),
        json::Field("ownerId", &ChannelPresenceUpdatedPayload::owner_id).Rules("required"));
  }
};

// A platform event of its own kind, such as a pairing code.
struct ChannelSpecialPlatformEventReceivedPayload {
  Uuid channel_id;
  std::string event_name;
  // The one value in use is "qr_code_updated", in lower case. The name above it is separate text
  // with no enumeration behind it.
  std::string event_type;  // a SpecialPlatformEventType value
  std::string platform;    // a ChannelKind value
  // Not marked to be omitted, unlike platformData in the other records. When it is empty the
  // object still has the key, as "payload":null, so a reader must accept null in spite of the
  // "required" annotation.
  json::RawJson payload;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSpecialPlatformEventReceivedPayload",
        json::Field("channelId", &ChannelSpecialPlatformEventReceivedPayload::channel_id)
            .Rules("required"),
        json::Field("eventName", &ChannelSpecialPlatformEventReceivedPayload::event_name)
            .Rules("required"),
        json::Field("eventType", &ChannelSpecialPlatformEventReceivedPayload::event_type)
            .Rules("required")
            .Describe("A SpecialPlatformEventType value."),
        json::Field("platform", &ChannelSpecialPlatformEventReceivedPayload::platform)
            .Rules("required")
            .Describe("A ChannelKind value."),
        json::Field("payload", &ChannelSpecialPlatformEventReceivedPayload::payload)
            .Rules("required"),
        json::Field("ownerId", &ChannelSpecialPlatformEventReceivedPayload::owner_id)
            .Rules("required"));
  }
};

// Messages reached the recipient.
struct ChannelMessageDeliveredPayload {
  Uuid channel_id;
  std::string remote_id;
  std::string sender_id;
  // A list, since one receipt can cover several messages. It has three states: no list gives
  // "messageIds":null, an empty list gives [], and two identifiers give an array of two texts.
  // Assign an empty vector, and do not leave the member unset, where a reader expects an array.
  std::optional<std::vector<std::string>> message_ids;
  // A plain integer, while most other records give their times as Time. This type does not say the
  // unit, so whoever fills the member and whoever reads it must agree on it.
  std::int64_t timestamp = 0;
  std::string platform;  // a ChannelKind value
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageDeliveredPayload",
        json::Field("channelId", &ChannelMessageDeliveredPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelMessageDeliveredPayload::remote_id).Rules("required"),
        json::Field("senderId", &ChannelMessageDeliveredPayload::sender_id).Rules("required"),
        json::Field("messageIds", &ChannelMessageDeliveredPayload::message_ids).Rules("required"),
        json::Field("timestamp", &ChannelMessageDeliveredPayload::timestamp).Rules("required"),
        json::Field("platform", &ChannelMessageDeliveredPayload::platform)
            .Rules("required")
            .Describe("A ChannelKind value."),
        json::Field("ownerId", &ChannelMessageDeliveredPayload::owner_id).Rules("required"));
  }
};

// Messages were read.
struct ChannelMessageSeenPayload {
  Uuid channel_id;
  std::string remote_id;
  std::string sender_id;
  // Null and [] differ here just as in the delivered record.
  std::optional<std::vector<std::string>> message_ids;
  std::int64_t timestamp = 0;
  // The one field that the delivered record does not have. It is written even when false, so its
  // absence never has to be interpreted.
  bool self = false;
  std::string platform;  // a ChannelKind value
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageSeenPayload",
        json::Field("channelId", &ChannelMessageSeenPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelMessageSeenPayload::remote_id).Rules("required"),
        json::Field("senderId", &ChannelMessageSeenPayload::sender_id).Rules("required"),
        json::Field("messageIds", &ChannelMessageSeenPayload::message_ids).Rules("required"),
        json::Field("timestamp", &ChannelMessageSeenPayload::timestamp).Rules("required"),
        json::Field("self", &ChannelMessageSeenPayload::self),
        json::Field("platform", &ChannelMessageSeenPayload::platform)
            .Rules("required")
            .Describe("A ChannelKind value."),
        json::Field("ownerId", &ChannelMessageSeenPayload::owner_id).Rules("required"));
  }
};

// A message arrived, or the account sent one.
struct ChannelMessageReceivedPayload {
  Uuid channel_id;
  // Text, whereas the internal identifier below is a Uuid. The two are separate keys and neither
  // can be put in place of the other.
  std::string message_id;
  Uuid internal_message_id;
  std::string remote_id;
  std::string sender_id;
  // The record serves both directions, so a reader must look at this flag before treating the
  // message as incoming. For a message that the account sent it is true.
  bool from_me = false;
  std::string author;  // a MessageAuthor value
  bool is_group = false;
  // One of three times in this record. This one is an integer and the next two are Time values,
  // each under its own key, and nothing here keeps them in agreement.
  std::int64_t timestamp = 0;
  Time occurred_at;
  Time observed_at;
  // Upper-case text such as "TEXT" or "IMAGE".
  std::string message_type;  // a MessageType value
  // Left out when empty, so a message may arrive with a type but no content key. This differs from
  // the payload of a special platform event, which becomes null.
  json::RawJson content;
  std::string platform;  // a ChannelKind value
  json::RawJson platform_data;
  std::string owner_id;

  // The order is the same as that of the members above. When adding a member, add its field here
  // as well, and decide whether empty raw JSON should vanish or be written as null.
  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageReceivedPayload",
        json::Field("channelId", &ChannelMessageReceivedPayload::channel_id).Rules("required"),
        json::Field("messageId", &ChannelMessageReceivedPayload::message_id).Rules("required"),
        json::Field("internalMessageId", &ChannelMessageReceivedPayload::internal_message_id)
            .Rules("required"),
        json::Field("remoteId", &ChannelMessageReceivedPayload::remote_id).Rules("required"),
        json::Field("senderId", &ChannelMessageReceivedPayload::sender_id).Rules("required"),
        json::Field("fromMe", &ChannelMessageReceivedPayload::from_me),
        json::Field("author", &ChannelMessageReceivedPayload::author)
            .Rules("required")
            .Describe("A MessageAuthor value."),
        json::Field("isGroup", &ChannelMessageReceivedPayload::is_group),
        json::Field("timestamp", &ChannelMessageReceivedPayload::timestamp).Rules("required"),
        json::Field("occurredAt", &ChannelMessageReceivedPayload::occurred_at).Rules("required"),
        json::Field("observedAt", &ChannelMessageReceivedPayload::observed_at).Rules("required"),
        json::Field("messageType", &ChannelMessageReceivedPayload::message_type)
            .Rules("required")
            .Describe("A MessageType value."),
        json::Field("content", &ChannelMessageReceivedPayload::content).OmitEmpty(),
        json::Field("platform", &ChannelMessageReceivedPayload::platform)
            .Rules("required")
            .Describe("A ChannelKind value."),
        json::Field("platformData", &ChannelMessageReceivedPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelMessageReceivedPayload::owner_id).Rules("required"));
  }
};

// The integration events that the gateway publishes, by name; two of them carry payload records of
// the channel context, which the records below leave out.
struct IntegrationEventName {
  // The dotted name of the event, such as "integration.channel.connected"; the constant below is
  // the same name in the form of an identifier.
  std::string_view name;
  std::string_view constant;
  const json::RecordInfo& (*payload)();  // null for a payload of the channel context
};
// The entries live in a constant table, so the span stays valid for the whole run.
std::span<const IntegrationEventName> IntegrationEventNames();

}  // namespace ostrel::wire
