#pragma once

// What the client reports to its owner. Plain records; a handler tells them apart by type.
// The events of messaging, account and app state join this set as those parts arrive.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/account_events.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// Why a login was refused.
struct ConnectFailureReason {
  int code = 0;
  // "401: logged out from another device", or the code with "unknown error".
  std::string String() const;
  // 401, 403 and 406.
  bool IsLoggedOut() const;
  std::string NumberString() const { return std::to_string(code); }
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};

// Why an account was banned for a while.
struct TempBanReason {
  int code = 0;
  std::string String() const;
};

namespace events {

struct Connected {};
struct Disconnected {};
struct LoggedOut {
  bool OnConnect = false;  // refused at login rather than during the session
  ConnectFailureReason Reason;
  std::string PermanentDisconnectDescription() const { return Reason.String(); }
};
struct StreamReplaced {
  std::string PermanentDisconnectDescription() const { return "stream replaced"; }
};
struct StreamError {
  std::string Code;
  Node Raw;
};
struct ConnectFailure {
  ConnectFailureReason Reason;
  std::string Message;
  Node Raw;
  std::string PermanentDisconnectDescription() const {
    return "connect failure: " + Reason.String();
  }
};
struct TemporaryBan {
  TempBanReason Code;
  Duration Expire{};
  std::string String() const;
  std::string PermanentDisconnectDescription() const { return "temporarily banned: " + String(); }
};
struct ClientOutdated {
  std::string PermanentDisconnectDescription() const { return "client outdated"; }
};
struct CATRefreshError {
  Error Cause;
  std::string PermanentDisconnectDescription() const { return "CAT refresh failed"; }
};
struct ManualLoginReconnect {};
struct KeepAliveTimeout {
  int ErrorCount = 0;
  Time LastSuccess;
};
struct KeepAliveRestored {};
struct OfflineSyncPreview {
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};
struct OfflineSyncCompleted {
  int Count = 0;
};
struct QRScannedWithoutMultidevice {};

struct QR {
  std::vector<std::string> Codes;
};
struct PairSuccess {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
};
struct PairError {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  Error Cause;
};
// The answer to a media retry request, as it came: decrypting it is the handler's business.
struct MediaRetry {
  struct Failure {
    int Code = 0;
  };

  Bytes Ciphertext;  // empty when the answer is an error
  Bytes IV;          // empty when the answer is an error
  std::optional<Failure> Error;
  Time Timestamp;
  std::string MessageID;
  JID ChatID;
  JID SenderID;  // empty outside groups
  bool FromMe = false;
};

}  // namespace events

using Event =
    std::variant<events::Connected, events::Disconnected, events::LoggedOut, events::StreamReplaced,
                 events::StreamError, events::ConnectFailure, events::TemporaryBan,
                 events::ClientOutdated, events::CATRefreshError, events::ManualLoginReconnect,
                 events::KeepAliveTimeout, events::KeepAliveRestored, events::OfflineSyncPreview,
                 events::OfflineSyncCompleted, events::QRScannedWithoutMultidevice, events::QR,
                 events::PairSuccess, events::PairError, events::MediaRetry, events::Presence,
                 events::ChatPresence, events::PrivacySettings, events::PushName,
                 events::BusinessName, events::Picture, events::IdentityChange, events::UserAbout,
                 events::Blocklist, events::JoinedGroup, events::GroupInfo, events::NewsletterLeave,
                 events::NewsletterMuteChange>;

// The text of an event after which the client will not reconnect by itself, or nothing.
std::optional<std::string> PermanentDisconnectDescription(const Event& event);

// The name of the event's type, for log lines.
std::string_view EventName(const Event& event);

}  // namespace ostrel::tamsel
