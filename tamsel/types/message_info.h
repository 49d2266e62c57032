#pragma once

// Who sent a message, where, when and how: what the receiving side reads off a message node and
// what receipts and events carry. Plain values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "tamsel/types/jid.h"

namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert

namespace ostrel::tamsel {

// One recipient of an own broadcast-list message, under both of its addresses.
struct BroadcastRecipient {
  JID lid;
  JID pn;
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

struct MessageSource {
  JID chat;
  JID sender;
  bool is_from_me = false;
  bool is_group = false;
  // "lid" for LID addressing; anything else is phone-number addressing.
  std::string addressing_mode;
  // The sender's other address (phone number for a LID sender and the reverse), when given.
  JID sender_alt;
  // The chat's other address, for messages sent from the account's own devices.
  JID recipient_alt;
  JID broadcast_list_owner;
  std::vector<BroadcastRecipient> broadcast_recipients;

  // For log lines: the chat, or "<sender> in <chat>" when someone else sent into it.
  std::string SourceString() const {
    return sender == chat ? chat.String() : sender.String() + " in " + chat.String();
  }
};

// The bot edit that a message carries. "inner" and "last" are the edit types with targets.
struct MsgBotInfo {
  std::string edit_type;
  std::string edit_target_id;
  Time edit_sender_timestamp_ms;
};

struct MsgMetaInfo {
  std::string target_id;
  JID target_sender;
  JID target_chat;
  // Absent unless the node says either way.
  std::optional<bool> deprecated_lid_session;
  std::string thread_message_id;
  JID thread_message_sender_jid;
};

// A business's verified-name certificate, decoded; its signatures are not checked.
struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> details;
  // The details' verified name; empty when absent. Defined with the parser, in the messaging
  // library (ParseVerifiedNameContent), which has the schema.
  std::string Name() const;
};

// What a copy sent from one of the account's own devices says about the real recipient.
struct DeviceSentMeta {
  std::string destination_jid;
  std::string phash;
};

struct MessageInfo {
  MessageSource source;
  std::string id;
  std::int64_t server_id = 0;
  std::string type;
  std::string push_name;
  Time timestamp;
  std::string category;
  bool multicast = false;
  std::string media_type;
  std::string edit;
  MsgBotInfo msg_bot_info;
  MsgMetaInfo msg_meta_info;
  std::optional<VerifiedName> verified_name;
  std::optional<DeviceSentMeta> device_sent_meta;
};

}  // namespace ostrel::tamsel
