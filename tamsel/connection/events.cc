#include "tamsel/connection/events.h"

#include <concepts>

namespace ostrel::tamsel {
namespace {

struct ReasonText {
  int code;
  std::string_view text;
};

constexpr ReasonText kConnectFailureTexts[] = {
    {401, "logged out from another device"},
    {402, "account temporarily banned"},
    {403, "primary device was logged out"},
    {405, "client is out of date"},
    {406, "logged out for unknown reason"},
    {409, "client user agent was rejected"},
    {413, "messenger crypto auth token has expired"},
    {414, "messenger crypto auth token is invalid"},
};

constexpr ReasonText kTempBanTexts[] = {
    {101, "you sent too many messages to people who don't have you in their address books"},
    {102, "too many people blocked you"},
    {103, "you created too many groups with people who don't have you in their address books"},
    {104, "you sent the same message to too many people"},
    {106, "you sent too many messages to a broadcast list"},
};

template <std::size_t N>
std::string_view Lookup(const ReasonText (&table)[N], int code, std::string_view fallback) {
  for (const ReasonText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return fallback;
}

constexpr std::string_view kEventNames[] = {
    "Connected",
    "Disconnected",
    "LoggedOut",
    "StreamReplaced",
    "StreamError",
    "ConnectFailure",
    "TemporaryBan",
    "ClientOutdated",
    "CATRefreshError",
    "ManualLoginReconnect",
    "KeepAliveTimeout",
    "KeepAliveRestored",
    "OfflineSyncPreview",
    "OfflineSyncCompleted",
    "QRScannedWithoutMultidevice",
    "QR",
    "PairSuccess",
    "PairError",
    "MediaRetry",
    "Message",
    "FBMessage",
    "CallOffer",
    "CallOfferNotice",
    "CallAccept",
    "CallPreAccept",
    "CallTransport",
    "CallTerminate",
    "CallReject",
    "CallRelayLatency",
    "UnknownCallEvent",
    "NewsletterLiveUpdate",
    "Presence",
    "ChatPresence",
    "PrivacySettings",
    "PushName",
    "BusinessName",
    "Picture",
    "IdentityChange",
    "UserAbout",
    "Blocklist",
    "JoinedGroup",
    "GroupInfo",
    "NewsletterLeave",
    "NewsletterMuteChange",
    "AppState",
    "Mute",
    "Pin",
    "Archive",
    "Contact",
    "MarkChatAsRead",
    "UserStatusMute",
    "ClearChat",
    "DeleteChat",
    "Star",
    "DeleteForMe",
    "LabelEdit",
    "LabelAssociationChat",
    "LabelAssociationMessage",
    "PushNameSetting",
    "UnarchiveChatsSetting",
    "AppStateSyncComplete",
    "AppStateSyncError",
};
static_assert(std::size(kEventNames) == std::variant_size_v<Event>);

}  // namespace

std::string ConnectFailureReason::String() const {
  return fmt::format("{}: {}", code, Lookup(kConnectFailureTexts, code, "unknown error"));
}

bool ConnectFailureReason::IsLoggedOut() const { return code == 401 || code == 403 || code == 406; }

std::string TempBanReason::String() const {
  return fmt::format(
      "{}: {}", code,
      Lookup(kTempBanTexts, code, "you may have violated the terms of service (unknown error)"));
}

std::string events::TemporaryBan::String() const {
  if (expire == Duration::zero())
    return fmt::format("You've been temporarily banned: {}", code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", code.String(),
                     FormatDuration(expire));
}

std::optional<std::string> PermanentDisconnectDescription(const Event& event) {
  return std::visit(
      [](const auto& record) -> std::optional<std::string> {
        if constexpr (requires { record.PermanentDisconnectDescription(); }) {
          return record.PermanentDisconnectDescription();
        } else {
          return std::nullopt;
        }
      },
      event);
}

std::string_view EventName(const Event& event) { return kEventNames[event.index()]; }

}  // namespace ostrel::tamsel
