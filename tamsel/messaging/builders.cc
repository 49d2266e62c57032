/*
 * Fills protobuf messages that act on an earlier message or on a chat: revokes, reactions, edits,
 * requests to the own phone and timers. Most of them point at their target through a message key,
 * and the shared key builder decides whether that target counts as the account's own. Nothing here
 * keeps state; the time, where one is needed, comes in as an argument.
 */
#include "tamsel/messaging/builders.h"

#include <chrono>

#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;
using WAWebProtobufsE2E::ProtocolMessage;

// Marks `message` as a peer data request of the given type and returns the protocol part inside
// it, for the caller to add the matching request. The reference is valid only as long as `message`
// is.
ProtocolMessage& PeerDataRequest(Message& message,
                                 WAWebProtobufsE2E::PeerDataOperationRequestType type) {
  ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  protocol.mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(type);
  return protocol;
}

}  // namespace

WACommon::MessageKey BuildMessageKey(const JID& chat, const JID& sender, std::string_view id,
                                     const OwnAddresses& own) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_id(std::string(id));
  // Own is the starting point, and stays so for an empty sender or either of the account's own
  // addresses.
  key.set_fromme(true);
  if (!sender.IsEmpty() && !IsOwnUser(sender, own)) {
    key.set_fromme(false);
    if (chat.server != kUserServer && chat.server != kLidServer &&
        chat.server != kMessengerServer) {
      key.set_participant(sender.ToNonAD().String());
    }
  }
  return key;
}

Message BuildRevoke(const JID& chat, const JID& sender, std::string_view id,
                    const OwnAddresses& own) {
  Message message;
  ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(ProtocolMessage::REVOKE);  // written explicitly, though it is the default
  *protocol.mutable_key() = BuildMessageKey(chat, sender, id, own);
  return message;
}

Message BuildReaction(const JID& chat, const JID& sender, std::string_view id,
                      std::string_view reaction, const OwnAddresses& own, Time now) {
  Message message;
  auto& react = *message.mutable_reactionmessage();
  *react.mutable_key() = BuildMessageKey(chat, sender, id, own);
  react.set_text(std::string(reaction));
  react.set_sendertimestampms(now.UnixMillis());
  return message;
}

// The key is written by hand instead of through BuildMessageKey, since an edit is always of an own
// message: there is no sender to compare and no participant to name. `new_content` is copied into
// the result.
Message BuildEdit(const JID& chat, std::string_view id, const Message& new_content, Time now) {
  Message message;
  ProtocolMessage& protocol =
      *message.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  protocol.mutable_key()->set_remotejid(chat.String());
  protocol.mutable_key()->set_fromme(true);
  protocol.mutable_key()->set_id(std::string(id));
  protocol.set_type(ProtocolMessage::MESSAGE_EDIT);
  *protocol.mutable_editedmessage() = new_content;
  protocol.set_timestampms(now.UnixMillis());
  return message;
}

Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender, std::string_view id,
                                       const OwnAddresses& own) {
  Message message;
  PeerDataRequest(message, WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND)
      .mutable_peerdataoperationrequestmessage()
      ->add_placeholdermessageresendrequest()
      ->mutable_messagekey()
      ->CopyFrom(BuildMessageKey(chat, sender, id, own));
  return message;
}

// `oldest` is the anchor: its chat, id, sender side and time tell the phone where the known
// history begins. `count` is passed on as given.
Message BuildHistorySyncRequest(const MessageInfo& oldest, std::int32_t count) {
  Message message;
  auto& request = *PeerDataRequest(message, WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND)
                       .mutable_peerdataoperationrequestmessage()
                       ->mutable_historysyncondemandrequest();
  request.set_chatjid(oldest.source.chat.String());
  request.set_oldestmsgid(oldest.id);
  request.set_oldestmsgfromme(oldest.source.is_from_me);
  request.set_ondemandmsgcount(count);
  request.set_oldestmsgtimestampms(oldest.timestamp.UnixMillis());
  return message;
}

Message BuildDisappearingTimer(Duration timer, Time setting_time) {
  Message message;
  ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(ProtocolMessage::EPHEMERAL_SETTING);
  // The cast drops fractions of a second, so 30.9 seconds become 30.
  protocol.set_ephemeralexpiration(
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(timer).count()));
  protocol.set_ephemeralsettingtimestamp(setting_time.Unix());
  return message;
}

}  // namespace ostrel::tamsel
