#pragma once

// Receives every incoming "message" node: parses it, decrypts each encrypted element with the
// sender's session or sender key, decodes the plaintext, hands it to the event handlers and
// answers the node with a delivery receipt, an ack with an error code, or a retry receipt and an
// ack. Runs on the connection's node-handling thread, one node at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/messaging/fb_message_receiver.h"
#include "tamsel/messaging/message_decryptor.h"
#include "tamsel/messaging/protocol_messages.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/messaging/redelivery.h"
#include "tamsel/store/device.h"
#include "tamsel/types/message_info.h"

namespace WAWebProtobufsE2E {
class AppStateSyncKeyShare;
class Message;
class ProtocolMessage;
}  // namespace WAWebProtobufsE2E

namespace ostrel::tamsel {

// A decrypted message.
struct MessageEvent {
  MessageInfo info;
  std::shared_ptr<const WAWebProtobufsE2E::Message> raw_message;
  // How often the sender had to send it again; 0 on a first delivery.
  int retry_count = 0;
  std::optional<events::NewsletterMessageMeta> newsletter_meta;
};

class MessageReceiver {
 public:
  struct Hooks {
    // Sends a node (acks and receipts) to the service.
    std::function<Result<void>(const Context& ctx, const Node& node)> send_node;
    // The event handlers: what they made of the message. One not taken stays unacknowledged, and
    // the service delivers it again; only a refusal may end in its being refused for good.
    std::function<Handled(const MessageEvent& event)> on_message;
    // The same for message-application messages (encrypted as version 3).
    std::function<Handled(const Event& event)> on_fb_message;
    std::function<bool(const events::UndecryptableMessage& event)> on_undecryptable;
    // Asks the sender's device to encrypt the message again.
    std::function<void(const Context& ctx, const Node& node, const MessageInfo& info,
                       bool force_include_identity)>
        send_retry_receipt;
    // Told of the ids of app-state keys from the own phone, once stored, so that the app state
    // can be fetched: all of it when a key answers a request, else what was never synchronised.
    std::function<void(const Context& ctx, const std::vector<Bytes>& key_ids)> on_app_state_keys;
    // Acts on the rest of a protocol message from the own devices (history, LID migration, the
    // phone's answers), and says what becomes of the message that carried it.
    std::function<ProtocolOutcome(const Context& ctx, const MessageInfo& info,
                                  const WAWebProtobufsE2E::ProtocolMessage& message)>
        on_protocol_message;
    // Sends the receipt that confirms a protocol message to the own account ("peer_msg").
    std::function<void(const Context& ctx, const std::string& id, std::string_view type)>
        send_protocol_receipt;
    // Asks the own phone for a message the server marked unavailable, off this thread, and
    // answers true when the node may be acknowledged now; false when the request acknowledges
    // it once made, or keeps it unacknowledged, in hand, when it could not be made for want of a
    // store or of room. Unset, the node is acknowledged at once.
    std::function<bool(const Context& ctx, const Node& node, const MessageInfo& info)>
        request_from_phone;
    // Drops a delayed request for a message that decrypted after all.
    std::function<void(const std::string& message_id)> cancel_phone_request;
    // Stores a pair of addresses of one sender that the node revealed.
    std::function<void(const Context& ctx, const JID& lid_or_pn, const JID& other)> store_lid_pn;
    // Store the push name or the verified business name a message came with, announcing a
    // change. Called on the background task.
    std::function<void(const Context& ctx, const MessageInfo& info)> update_push_name;
    std::function<void(const Context& ctx, const MessageInfo& info)> update_business_name;
    // Runs work that must not hold up the next node; inline when empty.
    std::function<void(std::function<void(const Context& ctx)> work)> run_in_background;
    // Told of every message left unacknowledged, and why (its state could not be stored or read,
    // or an event handler refused it), to be handled again; and of every message handled, whose
    // state was stored.
    std::function<void(const Node& node, const MessageInfo& info, LeftBecause why)>
        left_unacknowledged;
    std::function<void()> handled;
    // Asked of every message before it is decrypted, with both addresses of its sender where the
    // store knows them: true when it was taken in hand behind an earlier message of the same
    // sender that was left unacknowledged, to be handled after it. Asked again of a message
    // handled again, whose sender's other address may have become known.
    std::function<bool(const Node& node, const MessageInfo& info)> hold_behind;
  };

  struct Options {
    bool enable_decrypted_event_buffer = false;
    // Acknowledge a newsletter message only after its handlers accepted it, not at once.
    bool synchronous_ack = false;
    // Push names are not stored when they are the placeholder "username". Asked at each message.
    std::function<bool()> messenger_mode = [] { return false; };
    BotJIDMap bot_jid_map;
    const Clock* clock = &SystemClock();
  };

  // Buffered rows older than the store keeps are deleted at most this often, by the first
  // buffered message handled after the interval.
  static constexpr Duration kBufferCleanupInterval = 12h;

  // `device` and `decryptor` must outlive the receiver.
  // `locks` is the one the send path uses; it guards sender keys too.
  MessageReceiver(Device& device, MessageDecryptor& decryptor, SessionLocks& locks,
                  ReceiptActivity& activity, Hooks hooks, Logger log, Options options);
  MessageReceiver(Device& device, MessageDecryptor& decryptor, SessionLocks& locks,
                  ReceiptActivity& activity, Hooks hooks, Logger log)
      : MessageReceiver(device, decryptor, locks, activity, std::move(hooks), std::move(log),
                        Options{}) {}

  // A decrypted message whose acknowledgement a part handled elsewhere has taken over.
  struct Carrier {
    Node node;
    MessageInfo info;
    ByteArray<32> ciphertext_hash{};
  };
  // On the node-handling thread, while the protocol parts of a decrypted message are handled:
  // takes over its acknowledgement, for a part whose outcome is known only later, elsewhere (a
  // history notification, whose chunk the history loop stores). This receiver then neither
  // acknowledges the message nor marks it handled, and sends no protocol receipt for it; the
  // taker calls Acknowledge once the part is stored, or leaves it to come again. Only a message
  // whose plaintext is buffered can come again: for any other, and outside such a handling,
  // nothing is taken.
  std::optional<Carrier> TakeAcknowledgement();
  // What this receiver would have done for a message handled at once: forgets its buffered
  // plaintext, confirms it to the own account when it is a peer message, and sends its delivery
  // receipt. From any thread; failures are logged.
  void Acknowledge(const Context& ctx, const Carrier& carrier);

  void HandleEncryptedMessage(const Context& ctx, const Node& node);
  // A node kept in hand, handled again: its sender was recorded already. `handled_before` is
  // true for one left unacknowledged by its handling, whose unavailable-message event was
  // dispatched then, and false for one kept behind another before it was looked at.
  void HandleAgain(const Context& ctx, const Node& node, bool handled_before);

 private:
  friend class DangerousInternalClient;

  // `handled_before` as for HandleAgain.
  void DecryptMessages(const Context& ctx, MessageInfo& info, const Node& node,
                       bool handled_before);
  // A bot's answer, encrypted with the secret of the message that invoked the bot.
  Result<MessageDecryptor::Decrypted> DecryptBotMessage(const Context& ctx, const MessageInfo& info,
                                                        const Node& enc);
  // A message-application payload (version 3), to this receiver's event handlers.
  ArmadilloOutcome HandleDecryptedArmadillo(const Context& ctx, const MessageInfo& info,
                                            ByteView plaintext, int retry_count);
  // Whether the message was refused, to come again, and why.
  std::optional<LeftBecause> HandleDecryptedMessage(
      const Context& ctx, const MessageInfo& info,
      std::shared_ptr<const WAWebProtobufsE2E::Message> message, int retry_count);
  void LeftUnacknowledged(const MessageInfo& info, const Node& node, LeftBecause why) const;

  void SendAck(const Context& ctx, const Node& node, int error_code = 0);
  // Sends `ack`, built for `node`; a failure is logged under the node's tag and id.
  void SendBuiltAck(const Context& ctx, const Node& node, const Node& ack);
  // The acknowledgement of `node`: sent now, or with synchronous acknowledgements once completed
  // unrefused. `ctx` and `node` must outlive it.
  DeferredAck MaybeDeferredAck(const Context& ctx, const Node& node);
  // The delivery receipt of a decrypted message.
  void SendMessageReceipt(const Context& ctx, const MessageInfo& info, const Node& node);
  void InBackground(std::function<void(const Context& ctx)> work) const;
  // Stores what the node says about the sender: its other address and its names.
  void RecordSender(const Context& ctx, const MessageInfo& info);
  // `info` with the sender's other address, its LID or its number, where the store knows it; an
  // error when the store could not be read (IsStoreUnavailable), which alone cannot tell.
  Result<MessageInfo> WithBothAddresses(const Context& ctx, const MessageInfo& info) const;
  void HandlePlaintextMessage(const Context& ctx, const MessageInfo& info, const Node& node);
  void Handle(const Context& ctx, const Node& node, bool again, bool handled_before);
  void MarkHandled(const Context& ctx, const MessageInfo& info, const ByteArray<32>& hash);
  // What becomes of a decrypted message after its protocol parts: its event is dispatched; it
  // gets none (an event handler failed on what a part dispatched) and is acknowledged all the
  // same; or it must come again, since a part could not be stored (IsStoreUnavailable) or a
  // handler could not store a message the phone resent in it, or since a handler refused one.
  enum class Parts { kDispatch, kNoEvent, kUnstored, kRefused };
  // Acts on the parts of a decrypted message meant for this client: sender keys and the own
  // devices' protocol messages.
  Parts ProcessProtocolParts(const Context& ctx, const MessageInfo& info,
                             const WAWebProtobufsE2E::Message& message);
  // The next three are false only when the store was unavailable (IsStoreUnavailable): other
  // failures are logged, and the message goes on without what failed.
  bool StoreMessageSecret(const Context& ctx, const MessageInfo& info,
                          const WAWebProtobufsE2E::Message& message);
  bool HandleSenderKeyDistribution(const Context& ctx, const JID& chat, const JID& sender,
                                   ByteView distribution);
  bool HandleAppStateSyncKeyShare(const Context& ctx,
                                  const WAWebProtobufsE2E::AppStateSyncKeyShare& share);

  Device& device_;
  MessageDecryptor& decryptor_;
  SessionLocks& locks_;
  ReceiptActivity& activity_;
  const Hooks hooks_;
  const Logger log_;
  const Options options_;
  // Read and written only on the node-handling thread.
  Time last_buffer_cleanup_;
  // Whether the message being handled is refused, to come again, when its secret, sender key or
  // app-state keys cannot be stored: only when it can be read again then (its plaintext is
  // buffered, or it was not decrypted with a session). A session's decryption stored without
  // the buffer has moved the session on, so such a message is dispatched without them.
  bool refuse_unstored_ = true;
  // The message whose protocol parts are being handled, while they are, when its plaintext is
  // buffered; and whether its acknowledgement was taken over.
  std::optional<Carrier> handling_;
  bool acknowledged_elsewhere_ = false;
};

}  // namespace ostrel::tamsel
