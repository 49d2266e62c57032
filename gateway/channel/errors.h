#pragma once

// The channel context's error codes: one vocabulary of 39, each bound to one HTTP status,
// registered at start beside the core's. A code carries no message; whoever raises it says what
// went wrong.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gateway {

inline constexpr std::string_view kCodeChannelNotFound = "INTEGRATION_NOT_FOUND";
inline constexpr std::string_view kCodeChannelNotConnected = "INTEGRATION_NOT_CONNECTED";
inline constexpr std::string_view kCodeChannelNameAlreadyExists = "INTEGRATION_NAME_ALREADY_EXISTS";
inline constexpr std::string_view kCodeRemoteInvalidParams = "REMOTE_INVALID_PARAMS";
inline constexpr std::string_view kCodeRemoteDeleted = "REMOTE_DELETED";
inline constexpr std::string_view kCodeRemoteAlreadyPinned = "REMOTE_ALREADY_PINNED";
inline constexpr std::string_view kCodeRemoteNotPinned = "REMOTE_NOT_PINNED";
inline constexpr std::string_view kCodeRemoteAlreadyArchived = "REMOTE_ALREADY_ARCHIVED";
inline constexpr std::string_view kCodeRemoteNotArchived = "REMOTE_NOT_ARCHIVED";
inline constexpr std::string_view kCodeRemoteAlreadyDeleted = "REMOTE_ALREADY_DELETED";
inline constexpr std::string_view kCodeMessageDeleted = "MESSAGE_DELETED";
inline constexpr std::string_view kCodeMessageAlreadyDeleted = "MESSAGE_ALREADY_DELETED";
inline constexpr std::string_view kCodeTooFewPollOptions = "TOO_FEW_POLL_OPTIONS";
inline constexpr std::string_view kCodeTooManyPollOptions = "TOO_MANY_POLL_OPTIONS";
inline constexpr std::string_view kCodeTooManyButtons = "TOO_MANY_BUTTONS";
inline constexpr std::string_view kCodeEmptyContactList = "EMPTY_CONTACT_LIST";
inline constexpr std::string_view kCodeEmptySections = "EMPTY_SECTIONS";
inline constexpr std::string_view kCodeEmptyNumberList = "EMPTY_NUMBER_LIST";
inline constexpr std::string_view kCodeInvalidCoordinates = "INVALID_COORDINATES";
inline constexpr std::string_view kCodeInvalidRemoteID = "INVALID_REMOTE_ID";
inline constexpr std::string_view kCodeMessageSendFailed = "MESSAGE_SEND_FAILED";

struct ChannelErrorCode {
  std::string_view code;
  int status;
  int group;  // 1: channels and remotes; 2: messaging
};

// All 39, in declaration order; some are registered and documented but raised by nothing.
std::span<const ChannelErrorCode> ChannelErrorCodes();

// Registers both groups, group 1 first. Call once, before serving.
void RegisterChannelErrorCodes();

}  // namespace ostrel::gateway
