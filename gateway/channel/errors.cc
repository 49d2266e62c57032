#include "gateway/channel/errors.h"

#include <map>

#include "gateway/core/errors.h"

namespace ostrel::gateway {
namespace {

constexpr ChannelErrorCode kCodes[] = {
    {kCodeChannelNotFound, 404, 1},
    {kCodeChannelNotConnected, 400, 1},
    {kCodeChannelNameAlreadyExists, 409, 1},
    {"INTEGRATION_ALREADY_CONNECTED", 409, 1},
    {"INVALID_PLATFORM", 400, 1},
    {"INVALID_PRESENCE_TYPE", 400, 1},
    {"PROXY_HOST_REQUIRED_WHEN_ENABLED", 400, 1},
    {"PROXY_PORT_REQUIRED_WHEN_ENABLED", 400, 1},
    {"INVALID_OWNER_ID", 400, 1},
    {"INVALID_IMAGE", 400, 1},
    {kCodeRemoteInvalidParams, 400, 1},
    {kCodeRemoteDeleted, 422, 1},
    {kCodeRemoteAlreadyPinned, 409, 1},
    {kCodeRemoteNotPinned, 400, 1},
    {kCodeRemoteAlreadyArchived, 409, 1},
    {kCodeRemoteNotArchived, 400, 1},
    {kCodeRemoteAlreadyDeleted, 409, 1},
    {kCodeMessageDeleted, 422, 1},
    {kCodeMessageAlreadyDeleted, 409, 1},
    {"INVALID_NUMBER", 400, 2},
    {"MESSAGE_TOO_LONG", 422, 2},
    {"INVALID_MEDIA_URL", 400, 2},
    {"MEDIA_TOO_LARGE", 400, 2},
    {"UNSUPPORTED_MEDIA_TYPE", 400, 2},
    {"MESSAGE_NOT_FOUND", 404, 2},
    {kCodeTooFewPollOptions, 422, 2},
    {kCodeTooManyPollOptions, 422, 2},
    {kCodeTooManyButtons, 422, 2},
    {"CANNOT_EDIT_OTHERS_MESSAGE", 403, 2},
    {kCodeEmptyContactList, 400, 2},
    {kCodeEmptySections, 400, 2},
    {kCodeEmptyNumberList, 400, 2},
    {"INVALID_AUDIO_URL", 400, 2},
    {"AUDIO_CONVERSION_FAILED", 500, 2},
    {"INVALID_STICKER_SOURCE", 400, 2},
    {kCodeInvalidCoordinates, 422, 2},
    {"INVALID_STATUS_TYPE", 400, 2},
    {kCodeInvalidRemoteID, 422, 2},
    {kCodeMessageSendFailed, 502, 2},
};

}  // namespace

std::span<const ChannelErrorCode> ChannelErrorCodes() { return kCodes; }

void RegisterChannelErrorCodes() {
  for (const int group : {1, 2}) {
    std::map<ErrorCode, int> statuses;
    for (const ChannelErrorCode& code : kCodes) {
      if (code.group == group) statuses.emplace(code.code, code.status);
    }
    RegisterErrorCodes(statuses);
  }
}

}  // namespace ostrel::gateway
