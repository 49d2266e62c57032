#pragma once

// The vocabulary with which the channel context answers its failures: each code has one HTTP
// status. A code carries no message of its own; whoever raises it supplies the text.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/core/errors.h"

namespace ostrel::gateway {

inline constexpr std::string_view CodeChannelNotFound = "INTEGRATION_NOT_FOUND";
inline constexpr std::string_view CodeChannelNotConnected = "INTEGRATION_NOT_CONNECTED";
inline constexpr std::string_view CodeChannelNameAlreadyExists = "INTEGRATION_NAME_ALREADY_EXISTS";
inline constexpr std::string_view CodeChannelAlreadyConnected = "INTEGRATION_ALREADY_CONNECTED";
inline constexpr std::string_view CodeInvalidPlatform = "INVALID_PLATFORM";
inline constexpr std::string_view CodeInvalidPresenceType = "INVALID_PRESENCE_TYPE";
inline constexpr std::string_view CodeProxyHostRequired = "PROXY_HOST_REQUIRED_WHEN_ENABLED";
inline constexpr std::string_view CodeProxyPortRequired = "PROXY_PORT_REQUIRED_WHEN_ENABLED";
inline constexpr std::string_view CodeInvalidOwnerId = "INVALID_OWNER_ID";
inline constexpr std::string_view CodeInvalidImage = "INVALID_IMAGE";
inline constexpr std::string_view CodeRemoteInvalidParams = "REMOTE_INVALID_PARAMS";
inline constexpr std::string_view CodeRemoteDeleted = "REMOTE_DELETED";
inline constexpr std::string_view CodeRemoteAlreadyPinned = "REMOTE_ALREADY_PINNED";
inline constexpr std::string_view CodeRemoteNotPinned = "REMOTE_NOT_PINNED";
inline constexpr std::string_view CodeRemoteAlreadyArchived = "REMOTE_ALREADY_ARCHIVED";
inline constexpr std::string_view CodeRemoteNotArchived = "REMOTE_NOT_ARCHIVED";
inline constexpr std::string_view CodeRemoteAlreadyDeleted = "REMOTE_ALREADY_DELETED";
inline constexpr std::string_view CodeMessageDeleted = "MESSAGE_DELETED";
inline constexpr std::string_view CodeMessageAlreadyDeleted = "MESSAGE_ALREADY_DELETED";
inline constexpr std::string_view CodeInvalidNumber = "INVALID_NUMBER";
inline constexpr std::string_view CodeMessageTooLong = "MESSAGE_TOO_LONG";
inline constexpr std::string_view CodeInvalidMediaURL = "INVALID_MEDIA_URL";
inline constexpr std::string_view CodeMediaTooLarge = "MEDIA_TOO_LARGE";
inline constexpr std::string_view CodeUnsupportedMediaType = "UNSUPPORTED_MEDIA_TYPE";
inline constexpr std::string_view CodeMessageNotFound = "MESSAGE_NOT_FOUND";
inline constexpr std::string_view CodeTooFewPollOptions = "TOO_FEW_POLL_OPTIONS";
inline constexpr std::string_view CodeTooManyPollOptions = "TOO_MANY_POLL_OPTIONS";
inline constexpr std::string_view CodeTooManyButtons = "TOO_MANY_BUTTONS";
inline constexpr std::string_view CodeCannotEditOthers = "CANNOT_EDIT_OTHERS_MESSAGE";
inline constexpr std::string_view CodeEmptyContactList = "EMPTY_CONTACT_LIST";
inline constexpr std::string_view CodeEmptySections = "EMPTY_SECTIONS";
inline constexpr std::string_view CodeEmptyNumberList = "EMPTY_NUMBER_LIST";
inline constexpr std::string_view CodeInvalidAudioURL = "INVALID_AUDIO_URL";
inline constexpr std::string_view CodeAudioConversionFailed = "AUDIO_CONVERSION_FAILED";
inline constexpr std::string_view CodeInvalidStickerSource = "INVALID_STICKER_SOURCE";
inline constexpr std::string_view CodeInvalidCoordinates = "INVALID_COORDINATES";
inline constexpr std::string_view CodeInvalidStatusType = "INVALID_STATUS_TYPE";
inline constexpr std::string_view CodeInvalidRemoteID = "INVALID_REMOTE_ID";
inline constexpr std::string_view CodeMessageSendFailed = "MESSAGE_SEND_FAILED";

// Registers both groups (channel and remote codes, then messaging codes) with their statuses.
// Called once at start, before any request is served.
void RegisterChannelErrorCodes();

// All the codes, in declaration order, for the API document.
const std::vector<std::string_view>& ChannelErrorCodes();

// The application error with `code` and `message`.
Error ChannelError(std::string_view code, std::string message);
// The same, keeping `cause` for logs and matching.
Error ChannelError(std::string_view code, std::string message, Error cause);

// What a live channel's failure tells the client: a remote id that is no address
// (kErrInvalidRemoteId) is "INVALID_REMOTE_ID"; any other failure is passed on unchanged.
Error RemoteIdError(Error failure);
// What a live channel's failure to connect or log out tells the client: a service it cannot reach
// (kErrNotConnectedNow) is "INTEGRATION_NOT_CONNECTED"; any other failure is passed on unchanged.
Error NotConnectedError(Error failure);
// Both of the above, for a message: one the link could not carry was not sent, and the caller may
// try again once connected.
Error MessageFailureError(Error failure);
// What a live channel's failure to act for a request tells the client: MessageFailureError where
// that applies, a message too large for the platform "MESSAGE_TOO_LONG", and whatever else the
// platform refused "MESSAGE_SEND_FAILED" with `what` as its message (502, never 500).
Error PlatformFailureError(Error failure, std::string_view what);

}  // namespace ostrel::gateway
