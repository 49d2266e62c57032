#pragma once

// The contract's enumerations: plain text, compared exactly. Nothing in the gateway refuses other
// text where one of these is expected; the daemon reads the same values.

#include <span>
#include <string_view>

namespace ostrel::wire {

// ChannelKind
inline constexpr std::string_view kPlatformWhatsApp = "WHATSAPP";
inline constexpr std::string_view kPlatformInternal = "INTERNAL";

// ChannelStatus
inline constexpr std::string_view kChannelStatusCreated = "CREATED";
inline constexpr std::string_view kChannelStatusConnecting = "CONNECTING";
inline constexpr std::string_view kChannelStatusConnected = "CONNECTED";
inline constexpr std::string_view kChannelStatusDisconnected = "DISCONNECTED";
inline constexpr std::string_view kChannelStatusDeleted = "DELETED";

// ContactKind
inline constexpr std::string_view kRemoteTypeUser = "USER";
inline constexpr std::string_view kRemoteTypeGroup = "GROUP";
inline constexpr std::string_view kRemoteTypeBroadcast = "BROADCAST";

// Direction
inline constexpr std::string_view kDirectionSent = "SENT";
inline constexpr std::string_view kDirectionReceived = "RECEIVED";

// MessageType
inline constexpr std::string_view kMessageTypeText = "TEXT";
inline constexpr std::string_view kMessageTypeImage = "IMAGE";
inline constexpr std::string_view kMessageTypeVideo = "VIDEO";
inline constexpr std::string_view kMessageTypeAudio = "AUDIO";
inline constexpr std::string_view kMessageTypeDocument = "DOCUMENT";
inline constexpr std::string_view kMessageTypeSticker = "STICKER";
inline constexpr std::string_view kMessageTypeLocation = "LOCATION";
inline constexpr std::string_view kMessageTypeContact = "CONTACT";
inline constexpr std::string_view kMessageTypePoll = "POLL";
inline constexpr std::string_view kMessageTypeList = "LIST";
inline constexpr std::string_view kMessageTypeButton = "BUTTON";
inline constexpr std::string_view kMessageTypeReaction = "REACTION";
inline constexpr std::string_view kMessageTypeStatus = "STATUS";

// MessageAuthor
inline constexpr std::string_view kMessageAuthorHuman = "HUMAN";
inline constexpr std::string_view kMessageAuthorSystem = "SYSTEM";

// PresenceType
inline constexpr std::string_view kPresenceTypeAvailable = "AVAILABLE";
inline constexpr std::string_view kPresenceTypeUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kPresenceTypeComposing = "COMPOSING";
inline constexpr std::string_view kPresenceTypeRecording = "RECORDING";
inline constexpr std::string_view kPresenceTypePaused = "PAUSED";

// ChatPresenceType, lower case
inline constexpr std::string_view kChatPresenceTypeComposing = "composing";
inline constexpr std::string_view kChatPresenceTypeRecording = "recording";
inline constexpr std::string_view kChatPresenceTypePaused = "paused";

// HistorySyncType, lower case
inline constexpr std::string_view kHistorySyncTypeInitial = "initial";
inline constexpr std::string_view kHistorySyncTypeRecent = "recent";

// SpecialPlatformEventType, lower case; the one value in use
inline constexpr std::string_view kSpecialPlatformEventQrCodeUpdated = "qr_code_updated";

// The product's shared enumerations by name, with their values in order, for documents: the
// contract's above (but the platform event type, which only describes a payload field), the
// connection status of a live channel, the settings' environment and log level, and those of the
// daemon's records. An enumeration whose values the daemon alone decides has none here and is
// documented as plain text.
struct Enumeration {
  std::string_view name;
  std::span<const std::string_view> values;
};
std::span<const Enumeration> Enumerations();

}  // namespace ostrel::wire
