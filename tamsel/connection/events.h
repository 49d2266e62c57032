#pragma once

// What the client reports to its owner. Plain records; a handler tells them apart by type.
// The events of messaging, account and app state join this set as those parts arrive.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/account_events.h"
#include "tamsel/connection/appstate_events.h"
#include "tamsel/connection/history_events.h"
#include "tamsel/connection/message_events.h"
#include "tamsel/connection/newsletter_events.h"
#include "tamsel/proto/forward.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"

namespace WAWebProtobufsE2E {
class Message;
}
namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAArmadilloApplication {
class Armadillo;
}
namespace WAMultiDevice {
class MultiDevice;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}
namespace InstamadilloAddMessage {
class AddMessagePayload;
}
namespace InstamadilloDeleteMessage {
class DeleteMessagePayload;
}
namespace InstamadilloSupplementMessage {
class SupplementMessagePayload;
}

namespace ostrel::tamsel {

// Who is calling and about which call; the common part of every call event.
struct BasicCallMeta {
  JID from;
  Time timestamp;
  JID call_creator;
  // The creator's other address: the phone-number one when the creator is a LID, else the LID.
  JID call_creator_alt;
  std::string call_id;
  JID group_jid;  // empty for a one-to-one call
};

struct CallRemoteMeta {
  std::string remote_platform;
  std::string remote_version;
};

// One message of a newsletter, as the service lists it.
struct NewsletterMessage {
  std::int64_t message_server_id = 0;
  std::string message_id;
  std::string type;
  Time timestamp;
  int views_count = 0;
  // Absent when the message came without reactions.
  std::optional<std::map<std::string, int>> reaction_counts;
  // Absent when the message had no plaintext that decodes.
  std::shared_ptr<const WAWebProtobufsE2E::Message> message;
};

// Sub-protocol envelopes that the client keeps as received: the payload and its version.
struct UnsupportedSubProtocol {
  std::string payload;
  std::int32_t version = 0;
  friend bool operator==(const UnsupportedSubProtocol&, const UnsupportedSubProtocol&) = default;
};
struct UnsupportedBusinessApplication : UnsupportedSubProtocol {};
struct UnsupportedPaymentApplication : UnsupportedSubProtocol {};
struct UnsupportedVoip : UnsupportedSubProtocol {};

// The decoded sub-message of a message-application message; monostate when it holds none.
using MessageApplicationSub =
    std::variant<std::monostate, std::shared_ptr<const WAConsumerApplication::ConsumerApplication>,
                 std::shared_ptr<const WAArmadilloApplication::Armadillo>,
                 std::shared_ptr<const WAMultiDevice::MultiDevice>, UnsupportedBusinessApplication,
                 UnsupportedPaymentApplication, UnsupportedVoip,
                 std::shared_ptr<const InstamadilloAddMessage::AddMessagePayload>,
                 std::shared_ptr<const InstamadilloDeleteMessage::DeleteMessagePayload>,
                 std::shared_ptr<const InstamadilloSupplementMessage::SupplementMessagePayload>>;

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
  bool on_connect = false;  // refused at login rather than during the session
  ConnectFailureReason reason;
  std::string PermanentDisconnectDescription() const { return reason.String(); }
};
struct StreamReplaced {
  std::string PermanentDisconnectDescription() const { return "stream replaced"; }
};
struct StreamError {
  std::string code;
  Node raw;
};
struct ConnectFailure {
  ConnectFailureReason reason;
  std::string message;
  Node raw;
  std::string PermanentDisconnectDescription() const {
    return "connect failure: " + reason.String();
  }
};
struct TemporaryBan {
  TempBanReason code;
  Duration expire{};
  std::string String() const;
  std::string PermanentDisconnectDescription() const { return "temporarily banned: " + String(); }
};
struct ClientOutdated {
  std::string PermanentDisconnectDescription() const { return "client outdated"; }
};
struct CATRefreshError {
  Error cause;
  std::string PermanentDisconnectDescription() const { return "CAT refresh failed"; }
};
struct ManualLoginReconnect {};
struct KeepAliveTimeout {
  int error_count = 0;
  Time last_success;
};
struct KeepAliveRestored {};
struct OfflineSyncPreview {
  int total = 0;
  int app_data_changes = 0;
  int messages = 0;
  int notifications = 0;
  int receipts = 0;
};
struct OfflineSyncCompleted {
  int count = 0;
};
struct QRScannedWithoutMultidevice {};

struct QR {
  std::vector<std::string> codes;
};
struct PairSuccess {
  JID id;
  JID lid;
  std::string business_name;
  std::string platform;
};
struct PairError {
  JID id;
  JID lid;
  std::string business_name;
  std::string platform;
  Error cause;
};

// A message that was decrypted, received in plain text or rebuilt from a web message record.
// Its content is peeled from its wrappers (UnwrapRaw): `Message` points into `raw_message`.
struct Message {
  MessageInfo info;
  // The content; none when the message has none.
  WAWebProtobufsE2E::Message* message = nullptr;
  // One flag per wrapper peeled; only ever set.
  bool is_ephemeral = false;
  bool is_view_once = false;
  bool is_view_once_v2 = false;
  bool is_view_once_v2_extension = false;
  bool is_document_with_caption = false;
  bool is_lottie_sticker = false;
  bool is_bot_invoke = false;
  bool is_edit = false;
  // The record it was rebuilt from, when it came from history.
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> source_web_msg;
  // The request to the phone that delivered it.
  std::string unavailable_request_id;
  // The sender's retry count on the encrypted part; 0 on a first delivery.
  int retry_count = 0;
  // Newsletter messages only, when the service gave it.
  std::optional<NewsletterMessageMeta> newsletter_meta;
  // As received, before unwrapping.
  std::shared_ptr<WAWebProtobufsE2E::Message> raw_message;
};
// The answer to a media retry request, as it came: decrypting it is the handler's business.
struct MediaRetry {
  struct Failure {
    int code = 0;
  };

  Bytes ciphertext;  // empty when the answer is an error
  Bytes iv;          // empty when the answer is an error
  std::optional<Failure> error;
  Time timestamp;
  std::string message_id;
  JID chat_id;
  JID sender_id;  // empty outside groups
  bool from_me = false;
};
// A message-application message, decrypted: the sub-message and the layers it came in.
struct FBMessage {
  MessageInfo info;
  MessageApplicationSub message;
  int retry_count = 0;
  std::shared_ptr<const WAMsgTransport::MessageTransport> transport;
  // The Messenger-style layer (application payload version 2), or the Instagram-style one (3).
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb_application;
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> ig_transport;

  // The sub-message when it is of that kind; null otherwise.
  const WAConsumerApplication::ConsumerApplication* GetConsumerApplication() const {
    const auto* held =
        std::get_if<std::shared_ptr<const WAConsumerApplication::ConsumerApplication>>(&message);
    return held != nullptr ? held->get() : nullptr;
  }
  const WAArmadilloApplication::Armadillo* GetArmadillo() const {
    const auto* held =
        std::get_if<std::shared_ptr<const WAArmadilloApplication::Armadillo>>(&message);
    return held != nullptr ? held->get() : nullptr;
  }
};

// Call signalling. Each carries the call node's child as `data`.
struct CallOffer {
  BasicCallMeta meta;
  CallRemoteMeta remote;
  Node data;
};
struct CallOfferNotice {
  BasicCallMeta meta;
  std::string media;
  std::string type;
  Node data;
};
struct CallAccept {
  BasicCallMeta meta;
  CallRemoteMeta remote;
  Node data;
};
struct CallPreAccept {
  BasicCallMeta meta;
  CallRemoteMeta remote;
  Node data;
};
struct CallTransport {
  BasicCallMeta meta;
  CallRemoteMeta remote;
  Node data;
};
struct CallTerminate {
  BasicCallMeta meta;
  std::string reason;
  Node data;
};
struct CallReject {
  BasicCallMeta meta;
  Node data;
};
struct CallRelayLatency {
  BasicCallMeta meta;
  Node data;
};
// A call node of a kind the client does not know, or not of one child.
struct UnknownCallEvent {
  Node node;
};

// New messages and counts of a newsletter that the client subscribed to.
struct NewsletterLiveUpdate {
  JID jid;
  Time time;
  std::vector<NewsletterMessage> messages;
};

}  // namespace events

using Event = std::variant<
    events::Connected, events::Disconnected, events::LoggedOut, events::StreamReplaced,
    events::StreamError, events::ConnectFailure, events::TemporaryBan, events::ClientOutdated,
    events::CATRefreshError, events::ManualLoginReconnect, events::KeepAliveTimeout,
    events::KeepAliveRestored, events::OfflineSyncPreview, events::OfflineSyncCompleted,
    events::QRScannedWithoutMultidevice, events::QR, events::PairSuccess, events::PairError,
    events::MediaRetry, events::Message, events::FBMessage, events::CallOffer,
    events::CallOfferNotice, events::CallAccept, events::CallPreAccept, events::CallTransport,
    events::CallTerminate, events::CallReject, events::CallRelayLatency, events::UnknownCallEvent,
    events::NewsletterLiveUpdate, events::Presence, events::ChatPresence, events::PrivacySettings,
    events::PushName, events::BusinessName, events::Picture, events::IdentityChange,
    events::UserAbout, events::Blocklist, events::JoinedGroup, events::GroupInfo,
    events::NewsletterJoin, events::NewsletterLeave, events::NewsletterMuteChange, events::AppState,
    events::Mute, events::Pin, events::Archive, events::Contact, events::MarkChatAsRead,
    events::UserStatusMute, events::ClearChat, events::DeleteChat, events::Star,
    events::DeleteForMe, events::LabelEdit, events::LabelAssociationChat,
    events::LabelAssociationMessage, events::PushNameSetting, events::UnarchiveChatsSetting,
    events::AppStateSyncComplete, events::AppStateSyncError, events::Receipt,
    events::UndecryptableMessage, events::HistorySync>;

// What the event handlers made of an event. An event that is not taken is to come again: one that
// a handler refused, or one that it could not store for now (its store failed, or it is going
// away), which says nothing against the event itself.
enum class Handled { kTaken, kRefused, kNotStored };

// The text of an event after which the client will not reconnect by itself, or nothing.
std::optional<std::string> PermanentDisconnectDescription(const Event& event);

// The name of the event's type, for log lines.
std::string_view EventName(const Event& event);

}  // namespace ostrel::tamsel
