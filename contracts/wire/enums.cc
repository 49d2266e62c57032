#include "contracts/wire/enums.h"

namespace ostrel::wire {
namespace {

constexpr std::string_view kChannelKinds[] = {kPlatformWhatsApp, kPlatformInternal};
constexpr std::string_view kChannelStatuses[] = {kChannelStatusCreated, kChannelStatusConnecting,
                                                 kChannelStatusConnected,
                                                 kChannelStatusDisconnected, kChannelStatusDeleted};
constexpr std::string_view kContactKinds[] = {kRemoteTypeUser, kRemoteTypeGroup,
                                              kRemoteTypeBroadcast};
constexpr std::string_view kDirections[] = {kDirectionSent, kDirectionReceived};
constexpr std::string_view kMessageTypes[] = {
    kMessageTypeText,     kMessageTypeImage,   kMessageTypeVideo,    kMessageTypeAudio,
    kMessageTypeDocument, kMessageTypeSticker, kMessageTypeLocation, kMessageTypeContact,
    kMessageTypePoll,     kMessageTypeList,    kMessageTypeButton,   kMessageTypeReaction,
    kMessageTypeStatus};
constexpr std::string_view kMessageAuthors[] = {kMessageAuthorHuman, kMessageAuthorSystem};
constexpr std::string_view kPresenceTypes[] = {kPresenceTypeAvailable, kPresenceTypeUnavailable,
                                               kPresenceTypeComposing, kPresenceTypeRecording,
                                               kPresenceTypePaused};
constexpr std::string_view kChatPresenceTypes[] = {
    kChatPresenceTypeComposing, kChatPresenceTypeRecording, kChatPresenceTypePaused};
constexpr std::string_view kHistorySyncTypes[] = {kHistorySyncTypeInitial, kHistorySyncTypeRecent};
constexpr std::string_view kSpecialPlatformEventTypes[] = {kSpecialPlatformEventQrCodeUpdated};

constexpr Enumeration kEnumerations[] = {
    {"ChannelKind", kChannelKinds},
    {"ChannelStatus", kChannelStatuses},
    {"ContactKind", kContactKinds},
    {"Direction", kDirections},
    {"MessageType", kMessageTypes},
    {"MessageAuthor", kMessageAuthors},
    {"PresenceType", kPresenceTypes},
    {"ChatPresenceType", kChatPresenceTypes},
    {"HistorySyncType", kHistorySyncTypes},
    {"SpecialPlatformEventType", kSpecialPlatformEventTypes},
};

}  // namespace

std::span<const Enumeration> Enumerations() { return kEnumerations; }

}  // namespace ostrel::wire
