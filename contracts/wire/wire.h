#pragma once

// The contract between the gateway and the daemon: the payloads of the integration events that the
// gateway places in the shared outbox, most of which are also the payloads of the domain events
// they come from, and the text values that travel in them. Types only.
//
// Encoding writes the keys in the order declared here. Times are RFC 3339 in UTC; `timestamp` and
// `lastSeen` are Unix seconds. Raw JSON marked OmitEmpty is left out when the producer gave none,
// other raw JSON is written as null; a list the producer never gave is null, an empty one []. The
// "required" rules document the contract: nothing checks them when events are raised, so a
// consumer must accept zero values.
//
// The enumerations are plain text compared exactly: the gateway passes on values it does not know.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace ostrel::wire {

using ChannelKind = std::string;
inline constexpr std::string_view PlatformWhatsApp = "WHATSAPP";
inline constexpr std::string_view PlatformInternal = "INTERNAL";

using ChannelStatus = std::string;
inline constexpr std::string_view ChannelStatusCreated = "CREATED";
inline constexpr std::string_view ChannelStatusConnecting = "CONNECTING";
inline constexpr std::string_view ChannelStatusConnected = "CONNECTED";
inline constexpr std::string_view ChannelStatusDisconnected = "DISCONNECTED";
inline constexpr std::string_view ChannelStatusDeleted = "DELETED";

using ContactKind = std::string;
inline constexpr std::string_view RemoteTypeUser = "USER";
inline constexpr std::string_view RemoteTypeGroup = "GROUP";
inline constexpr std::string_view RemoteTypeBroadcast = "BROADCAST";

using Direction = std::string;
inline constexpr std::string_view DirectionSent = "SENT";
inline constexpr std::string_view DirectionReceived = "RECEIVED";

using MessageType = std::string;
inline constexpr std::string_view MessageTypeText = "TEXT";
inline constexpr std::string_view MessageTypeImage = "IMAGE";
inline constexpr std::string_view MessageTypeVideo = "VIDEO";
inline constexpr std::string_view MessageTypeAudio = "AUDIO";
inline constexpr std::string_view MessageTypeDocument = "DOCUMENT";
inline constexpr std::string_view MessageTypeSticker = "STICKER";
inline constexpr std::string_view MessageTypeLocation = "LOCATION";
inline constexpr std::string_view MessageTypeContact = "CONTACT";
inline constexpr std::string_view MessageTypePoll = "POLL";
inline constexpr std::string_view MessageTypeList = "LIST";
inline constexpr std::string_view MessageTypeButton = "BUTTON";
inline constexpr std::string_view MessageTypeReaction = "REACTION";
inline constexpr std::string_view MessageTypeStatus = "STATUS";

using MessageAuthor = std::string;
inline constexpr std::string_view MessageAuthorHuman = "HUMAN";
inline constexpr std::string_view MessageAuthorSystem = "SYSTEM";

using PresenceType = std::string;
inline constexpr std::string_view PresenceTypeAvailable = "AVAILABLE";
inline constexpr std::string_view PresenceTypeUnavailable = "UNAVAILABLE";
inline constexpr std::string_view PresenceTypeComposing = "COMPOSING";
inline constexpr std::string_view PresenceTypeRecording = "RECORDING";
inline constexpr std::string_view PresenceTypePaused = "PAUSED";

using ChatPresenceType = std::string;
inline constexpr std::string_view ChatPresenceTypeComposing = "composing";
inline constexpr std::string_view ChatPresenceTypeRecording = "recording";
inline constexpr std::string_view ChatPresenceTypePaused = "paused";

using HistorySyncType = std::string;
inline constexpr std::string_view HistorySyncTypeInitial = "initial";
inline constexpr std::string_view HistorySyncTypeRecent = "recent";

using SpecialPlatformEventType = std::string;
inline constexpr std::string_view SpecialPlatformEventQrCodeUpdated = "qr_code_updated";

// The names of the integration events (the contract's ServerEventName).
inline constexpr std::string_view IntegrationChannelChatPresenceUpdated =
    "integration.channel.chat_presence_updated";
inline constexpr std::string_view IntegrationChannelConnected = "integration.channel.connected";
inline constexpr std::string_view IntegrationChannelDisconnected =
    "integration.channel.disconnected";
inline constexpr std::string_view IntegrationChannelLoggedOut = "integration.channel.logged_out";
inline constexpr std::string_view IntegrationChannelMembershipAdded =
    "integration.channel.membership_added";
inline constexpr std::string_view IntegrationChannelMembershipRemoved =
    "integration.channel.membership_removed";
inline constexpr std::string_view IntegrationChannelMessagesSynced =
    "integration.channel.messages_synced";
inline constexpr std::string_view IntegrationChannelPresenceUpdated =
    "integration.channel.presence_updated";
inline constexpr std::string_view IntegrationChannelRemoteCreated =
    "integration.channel.remote_created";
inline constexpr std::string_view IntegrationChannelRemoteDeleted =
    "integration.channel.remote_deleted";
inline constexpr std::string_view IntegrationChannelRemoteUpdated =
    "integration.channel.remote_updated";
inline constexpr std::string_view IntegrationChannelRemotesSynced =
    "integration.channel.remotes_synced";
inline constexpr std::string_view IntegrationChannelSyncCompleted =
    "integration.channel.sync_completed";
inline constexpr std::string_view IntegrationChannelSyncProgress =
    "integration.channel.sync_progress";
inline constexpr std::string_view IntegrationChannelSyncStarted =
    "integration.channel.sync_started";
inline constexpr std::string_view IntegrationChannelMessageDelivered =
    "integration.channel_message.delivered";
inline constexpr std::string_view IntegrationChannelMessageReceived =
    "integration.channel_message.received";
inline constexpr std::string_view IntegrationChannelMessageSeen =
    "integration.channel_message.seen";
inline constexpr std::string_view IntegrationChannelSpecialPlatformEventReceived =
    "integration.channel_special_platform_event.received";

inline constexpr std::array<std::string_view, 19> kServerEventNames = {
    IntegrationChannelChatPresenceUpdated,
    IntegrationChannelConnected,
    IntegrationChannelDisconnected,
    IntegrationChannelLoggedOut,
    IntegrationChannelMembershipAdded,
    IntegrationChannelMembershipRemoved,
    IntegrationChannelMessagesSynced,
    IntegrationChannelPresenceUpdated,
    IntegrationChannelRemoteCreated,
    IntegrationChannelRemoteDeleted,
    IntegrationChannelRemoteUpdated,
    IntegrationChannelRemotesSynced,
    IntegrationChannelSyncCompleted,
    IntegrationChannelSyncProgress,
    IntegrationChannelSyncStarted,
    IntegrationChannelMessageDelivered,
    IntegrationChannelMessageReceived,
    IntegrationChannelMessageSeen,
    IntegrationChannelSpecialPlatformEventReceived,
};

struct ChannelConnectedPayload {
  Uuid channel_id{};
  std::string platform{};
  json::RawJson platform_data{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelConnectedPayload",
        json::Field("channelId", &ChannelConnectedPayload::channel_id).Rules("required"),
        json::Field("platform", &ChannelConnectedPayload::platform).Rules("required"),
        json::Field("platformData", &ChannelConnectedPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelConnectedPayload::owner_id).Rules("required"));
  }
};

struct ChannelDisconnectedPayload {
  Uuid channel_id{};
  std::string platform{};
  json::RawJson platform_data{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelDisconnectedPayload",
        json::Field("channelId", &ChannelDisconnectedPayload::channel_id).Rules("required"),
        json::Field("platform", &ChannelDisconnectedPayload::platform).Rules("required"),
        json::Field("platformData", &ChannelDisconnectedPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelDisconnectedPayload::owner_id).Rules("required"));
  }
};

struct ChannelLoggedOutPayload {
  Uuid channel_id{};
  std::string reason{};
  std::string platform{};
  json::RawJson platform_data{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelLoggedOutPayload",
        json::Field("channelId", &ChannelLoggedOutPayload::channel_id).Rules("required"),
        json::Field("reason", &ChannelLoggedOutPayload::reason).Rules("required"),
        json::Field("platform", &ChannelLoggedOutPayload::platform).Rules("required"),
        json::Field("platformData", &ChannelLoggedOutPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelLoggedOutPayload::owner_id).Rules("required"));
  }
};

struct ChannelSyncStartedPayload {
  Uuid channel_id{};
  std::string owner_id{};
  Time started_at{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncStartedPayload",
        json::Field("channelId", &ChannelSyncStartedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncStartedPayload::owner_id).Rules("required"),
        json::Field("startedAt", &ChannelSyncStartedPayload::started_at).Rules("required"));
  }
};

struct ChannelSyncProgressPayload {
  Uuid channel_id{};
  std::string owner_id{};
  std::string history_sync_type{};
  std::int32_t percent{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncProgressPayload",
        json::Field("channelId", &ChannelSyncProgressPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncProgressPayload::owner_id).Rules("required"),
        json::Field("historySyncType", &ChannelSyncProgressPayload::history_sync_type)
            .Rules("required"),
        json::Field("percent", &ChannelSyncProgressPayload::percent).Rules("required"));
  }
};

struct ChannelSyncCompletedPayload {
  Uuid channel_id{};
  std::string owner_id{};
  Time completed_at{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSyncCompletedPayload",
        json::Field("channelId", &ChannelSyncCompletedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelSyncCompletedPayload::owner_id).Rules("required"),
        json::Field("completedAt", &ChannelSyncCompletedPayload::completed_at).Rules("required"));
  }
};

struct ChannelMessagesSyncedPayload {
  Uuid channel_id{};
  std::string owner_id{};
  std::int32_t total{};
  std::int32_t inserted{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessagesSyncedPayload",
        json::Field("channelId", &ChannelMessagesSyncedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelMessagesSyncedPayload::owner_id).Rules("required"),
        json::Field("total", &ChannelMessagesSyncedPayload::total).Rules("required"),
        json::Field("inserted", &ChannelMessagesSyncedPayload::inserted).Rules("required"));
  }
};

struct ChannelRemotesSyncedPayload {
  Uuid channel_id{};
  std::string owner_id{};
  std::int32_t total{};
  std::int32_t inserted{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemotesSyncedPayload",
        json::Field("channelId", &ChannelRemotesSyncedPayload::channel_id).Rules("required"),
        json::Field("ownerId", &ChannelRemotesSyncedPayload::owner_id).Rules("required"),
        json::Field("total", &ChannelRemotesSyncedPayload::total).Rules("required"),
        json::Field("inserted", &ChannelRemotesSyncedPayload::inserted).Rules("required"));
  }
};

struct ChannelRemoteDeletedPayload {
  Uuid channel_id{};
  std::string remote_id{};
  Time at{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelRemoteDeletedPayload",
        json::Field("channelId", &ChannelRemoteDeletedPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelRemoteDeletedPayload::remote_id).Rules("required"),
        json::Field("at", &ChannelRemoteDeletedPayload::at).Rules("required"),
        json::Field("ownerId", &ChannelRemoteDeletedPayload::owner_id).Rules("required"));
  }
};

struct ChannelMembershipAddedPayload {
  Uuid channel_id{};
  std::string group_id{};
  std::string member_id{};
  bool is_admin{};
  Time joined_at{};
  std::string owner_id{};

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

struct ChannelMembershipRemovedPayload {
  Uuid channel_id{};
  std::string group_id{};
  std::string member_id{};
  Time removed_at{};
  std::string owner_id{};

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

struct ChannelChatPresenceUpdatedPayload {
  Uuid channel_id{};
  std::string chat_id{};
  std::string sender_id{};
  std::string state{};
  Time observed_at{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelChatPresenceUpdatedPayload",
        json::Field("channelId", &ChannelChatPresenceUpdatedPayload::channel_id).Rules("required"),
        json::Field("chatId", &ChannelChatPresenceUpdatedPayload::chat_id).Rules("required"),
        json::Field("senderId", &ChannelChatPresenceUpdatedPayload::sender_id).Rules("required"),
        json::Field("state", &ChannelChatPresenceUpdatedPayload::state).Rules("required"),
        json::Field("observedAt", &ChannelChatPresenceUpdatedPayload::observed_at)
            .Rules("required"),
        json::Field("ownerId", &ChannelChatPresenceUpdatedPayload::owner_id).Rules("required"));
  }
};

struct ChannelPresenceUpdatedPayload {
  Uuid channel_id{};
  std::string remote_id{};
  bool unavailable{};
  std::optional<std::int64_t> last_seen{};
  Time observed_at{};
  std::string owner_id{};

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

struct ChannelSpecialPlatformEventReceivedPayload {
  Uuid channel_id{};
  std::string event_name{};
  std::string event_type{};
  std::string platform{};
  json::RawJson payload{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelSpecialPlatformEventReceivedPayload",
        json::Field("channelId", &ChannelSpecialPlatformEventReceivedPayload::channel_id)
            .Rules("required"),
        json::Field("eventName", &ChannelSpecialPlatformEventReceivedPayload::event_name)
            .Rules("required"),
        json::Field("eventType", &ChannelSpecialPlatformEventReceivedPayload::event_type)
            .Rules("required"),
        json::Field("platform", &ChannelSpecialPlatformEventReceivedPayload::platform)
            .Rules("required"),
        json::Field("payload", &ChannelSpecialPlatformEventReceivedPayload::payload)
            .Rules("required"),
        json::Field("ownerId", &ChannelSpecialPlatformEventReceivedPayload::owner_id)
            .Rules("required"));
  }
};

struct ChannelMessageDeliveredPayload {
  Uuid channel_id{};
  std::string remote_id{};
  std::string sender_id{};
  std::optional<std::vector<std::string>> message_ids{};
  std::int64_t timestamp{};
  std::string platform{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageDeliveredPayload",
        json::Field("channelId", &ChannelMessageDeliveredPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelMessageDeliveredPayload::remote_id).Rules("required"),
        json::Field("senderId", &ChannelMessageDeliveredPayload::sender_id).Rules("required"),
        json::Field("messageIds", &ChannelMessageDeliveredPayload::message_ids).Rules("required"),
        json::Field("timestamp", &ChannelMessageDeliveredPayload::timestamp).Rules("required"),
        json::Field("platform", &ChannelMessageDeliveredPayload::platform).Rules("required"),
        json::Field("ownerId", &ChannelMessageDeliveredPayload::owner_id).Rules("required"));
  }
};

struct ChannelMessageSeenPayload {
  Uuid channel_id{};
  std::string remote_id{};
  std::string sender_id{};
  std::optional<std::vector<std::string>> message_ids{};
  std::int64_t timestamp{};
  bool self{};
  std::string platform{};
  std::string owner_id{};

  static constexpr auto JsonFields() {
    return json::Fields(
        "ChannelMessageSeenPayload",
        json::Field("channelId", &ChannelMessageSeenPayload::channel_id).Rules("required"),
        json::Field("remoteId", &ChannelMessageSeenPayload::remote_id).Rules("required"),
        json::Field("senderId", &ChannelMessageSeenPayload::sender_id).Rules("required"),
        json::Field("messageIds", &ChannelMessageSeenPayload::message_ids).Rules("required"),
        json::Field("timestamp", &ChannelMessageSeenPayload::timestamp).Rules("required"),
        json::Field("self", &ChannelMessageSeenPayload::self),
        json::Field("platform", &ChannelMessageSeenPayload::platform).Rules("required"),
        json::Field("ownerId", &ChannelMessageSeenPayload::owner_id).Rules("required"));
  }
};

struct ChannelMessageReceivedPayload {
  Uuid channel_id{};
  std::string message_id{};
  Uuid internal_message_id{};
  std::string remote_id{};
  std::string sender_id{};
  bool from_me{};
  std::string author{};
  bool is_group{};
  std::int64_t timestamp{};
  Time occurred_at{};
  Time observed_at{};
  std::string message_type{};
  json::RawJson content{};
  std::string platform{};
  json::RawJson platform_data{};
  std::string owner_id{};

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
        json::Field("author", &ChannelMessageReceivedPayload::author).Rules("required"),
        json::Field("isGroup", &ChannelMessageReceivedPayload::is_group),
        json::Field("timestamp", &ChannelMessageReceivedPayload::timestamp).Rules("required"),
        json::Field("occurredAt", &ChannelMessageReceivedPayload::occurred_at).Rules("required"),
        json::Field("observedAt", &ChannelMessageReceivedPayload::observed_at).Rules("required"),
        json::Field("messageType", &ChannelMessageReceivedPayload::message_type).Rules("required"),
        json::Field("content", &ChannelMessageReceivedPayload::content).OmitEmpty(),
        json::Field("platform", &ChannelMessageReceivedPayload::platform).Rules("required"),
        json::Field("platformData", &ChannelMessageReceivedPayload::platform_data).OmitEmpty(),
        json::Field("ownerId", &ChannelMessageReceivedPayload::owner_id).Rules("required"));
  }
};
}  // namespace ostrel::wire
