#include "gateway/channel/errors.h"

#include <map>

#include "gateway/channel/port.h"

namespace ostrel::gateway {
namespace {

struct CodeRow {
  std::string_view code;
  int status;
  int group;
};

constexpr CodeRow kCodes[] = {
    {CodeChannelNotFound, 404, 1},
    {CodeChannelNotConnected, 400, 1},
    {CodeChannelNameAlreadyExists, 409, 1},
    {CodeChannelAlreadyConnected, 409, 1},
    {CodeInvalidPlatform, 400, 1},
    {CodeInvalidPresenceType, 400, 1},
    {CodeProxyHostRequired, 400, 1},
    {CodeProxyPortRequired, 400, 1},
    {CodeInvalidOwnerId, 400, 1},
    {CodeInvalidImage, 400, 1},
    {CodeRemoteInvalidParams, 400, 1},
    {CodeRemoteDeleted, 422, 1},
    {CodeRemoteAlreadyPinned, 409, 1},
    {CodeRemoteNotPinned, 400, 1},
    {CodeRemoteAlreadyArchived, 409, 1},
    {CodeRemoteNotArchived, 400, 1},
    {CodeRemoteAlreadyDeleted, 409, 1},
    {CodeMessageDeleted, 422, 1},
    {CodeMessageAlreadyDeleted, 409, 1},
    {CodeInvalidNumber, 400, 2},
    {CodeMessageTooLong, 422, 2},
    {CodeInvalidMediaURL, 400, 2},
    {CodeMediaTooLarge, 400, 2},
    {CodeUnsupportedMediaType, 400, 2},
    {CodeMessageNotFound, 404, 2},
    {CodeTooFewPollOptions, 422, 2},
    {CodeTooManyPollOptions, 422, 2},
    {CodeTooManyButtons, 422, 2},
    {CodeCannotEditOthers, 403, 2},
    {CodeEmptyContactList, 400, 2},
    {CodeEmptySections, 400, 2},
    {CodeEmptyNumberList, 400, 2},
    {CodeInvalidAudioURL, 400, 2},
    {CodeAudioConversionFailed, 500, 2},
    {CodeInvalidStickerSource, 400, 2},
    {CodeInvalidCoordinates, 422, 2},
    {CodeInvalidStatusType, 400, 2},
    {CodeInvalidRemoteID, 422, 2},
    {CodeMessageSendFailed, 502, 2},
};

}  // namespace

void RegisterChannelErrorCodes() {
  for (const int group : {1, 2}) {
    std::map<ErrorCode, int> statuses;
    for (const CodeRow& row : kCodes) {
      if (row.group == group) statuses.emplace(std::string(row.code), row.status);
    }
    RegisterErrorCodes(statuses);
  }
}

const std::vector<std::string_view>& ChannelErrorCodes() {
  static const std::vector<std::string_view> codes = [] {
    std::vector<std::string_view> all;
    for (const CodeRow& row : kCodes) all.push_back(row.code);
    return all;
  }();
  return codes;
}

Error RemoteIdError(Error failure) {
  if (!failure.Is(kErrInvalidRemoteId)) return failure;
  return ChannelError(CodeInvalidRemoteID, "invalid remote identifier", std::move(failure));
}

Error NotConnectedError(Error failure) {
  if (!failure.Is(kErrNotConnectedNow)) return failure;
  return ChannelError(CodeChannelNotConnected, "channel is not connected", std::move(failure));
}

Error MessageFailureError(Error failure) {
  if (failure.Is(kErrNotConnectedNow)) return NotConnectedError(std::move(failure));
  return RemoteIdError(std::move(failure));
}

Error PlatformFailureError(Error failure, std::string_view what) {
  if (failure.Is(kErrNotConnectedNow) || failure.Is(kErrInvalidRemoteId)) {
    return MessageFailureError(std::move(failure));
  }
  if (failure.Is(kErrTooLargeToSend)) {
    return ChannelError(CodeMessageTooLong, "message is too long to send", std::move(failure));
  }
  if (FindAppError(failure) != nullptr) return failure;
  return ChannelError(CodeMessageSendFailed, std::string(what), std::move(failure));
}

Error ChannelError(std::string_view code, std::string message) {
  return NewBaseError(code, std::move(message));
}

Error ChannelError(std::string_view code, std::string message, Error cause) {
  return NewBaseErrorWithCause(code, std::move(message), std::move(cause));
}

}  // namespace ostrel::gateway
