/*
 * Takes a message node through parsing and decryption to the handlers, and settles whether it is
 * acknowledged, answered with an error code or left for delivery again. Both entry points lead to
 * Handle, which parses, looks up the sender's other address and may hand the node to hold_behind;
 * newsletters then go to HandlePlaintextMessage, the rest to DecryptMessages. There the "enc"
 * children are decrypted, stored and dispatched in turn before the node gets its answer.
 * refuse_unstored_, handling_ and acknowledged_elsewhere_ describe the message in hand, so one
 * message must be finished before the next begins.
 */
#include "tamsel/messaging/message_receiver.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/fb_message_receiver.h"
#include "tamsel/messaging/message_node.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/messages.h"
#include "tamsel/store/signalstore/signal_store.h"
#include "tamsel/types/own_account.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {

namespace {

// Why a message that the handlers did not take is left: a handler's store that failed is a store
// failure like the client's own, never a verdict on the message.
LeftBecause LeftOf(Handled handled) {
  // Meant for results other than kTaken; the callers test for that one first.
  return handled == Handled::kNotStored ? LeftBecause::kStoreFailed : LeftBecause::kRefused;
}

}  // namespace

// Many hooks are optional and tested before use, but send_node, on_message and on_undecryptable
// are called without a test and must be set. So must options.clock, which MarkHandled reads.
MessageReceiver::MessageReceiver(Device& device, MessageDecryptor& decryptor, SessionLocks& locks,
                                 ReceiptActivity& activity, Hooks hooks, Logger log,
                                 Options options)
    : device_(device),
      decryptor_(decryptor),
      locks_(locks),
      activity_(activity),
      hooks_(std::move(hooks)),
      log_(std::move(log)),
      options_(std::move(options)) {}

void MessageReceiver::LeftUnacknowledged(const MessageInfo& info, const Node& node,
                                         LeftBecause why) const {
  // Nothing is sent here. The missing answer is what brings the node back; the hook only learns of
  // it and why.
  if (hooks_.left_unacknowledged) hooks_.left_unacknowledged(node, info, why);
}

void MessageReceiver::SendAck(const Context& ctx, const Node& node, int error_code) {
  SendBuiltAck(ctx, node, BuildAck(node, error_code, options_.bot_jid_map));
}

void MessageReceiver::SendBuiltAck(const Context& ctx, const Node& node, const Node& ack) {
  // A failed send ends here as a warning, so callers cannot tell that the acknowledgement did not
  // go out.
  if (auto sent = hooks_.send_node(ctx, ack); !sent) {
    log_.Warnf("Failed to send acknowledgement for {} {}: {}", node.tag,
               AttrUtility(node.attrs).OptionalString("id"), sent.error());
  }
}

// The callback refers to `node` without owning it, so the node must outlive the returned ack.
// HandlePlaintextMessage keeps to this by completing the ack before it returns.
DeferredAck MessageReceiver::MaybeDeferredAck(const Context& ctx, const Node& node) {
  return DeferredAck(ctx, node, options_.synchronous_ack,
                     [this, &node](const Context& ack_ctx, const Node& built) {
                       SendBuiltAck(ack_ctx, node, built);
                     });
}

void MessageReceiver::SendMessageReceipt(const Context& ctx, const MessageInfo& info,
                                         const Node& node) {
  // The activity is read at the time of sending, which for a message taken over may be well after
  // it arrived.
  if (auto sent = hooks_.send_node(ctx, BuildMessageReceipt(info, node, activity_.Active()));
      !sent) {
    log_.Warnf("Failed to send receipt for {}: {}", info.id, sent.error());
  }
}

ArmadilloOutcome MessageReceiver::HandleDecryptedArmadillo(const Context& ctx,
                                                           const MessageInfo& info,
                                                           ByteView plaintext, int retry_count) {
  // The qualified name reaches the free function; a plain call would find this member again.
  // Sender keys met on the way go through the same HandleSenderKeyDistribution as those of version
  // 2 messages, whose result says whether the message may go on.
  return tamsel::HandleDecryptedArmadillo(
      ctx, info, plaintext, retry_count,
      {.dispatch = hooks_.on_fb_message,
       .sender_key =
           [&](const Context& ctx, const JID& chat, const JID& sender, ByteView skdm) {
             return HandleSenderKeyDistribution(ctx, chat, sender, skdm);
           }},
      log_);
}

void MessageReceiver::InBackground(std::function<void(const Context& ctx)> work) const {
  // With a runner the work may outlast the caller, so it must own what it uses. Without one it
  // runs right here, under a fresh Context rather than the caller's, and is done when InBackground
  // returns.
  if (hooks_.run_in_background) {
    hooks_.run_in_background(std::move(work));
  } else {
    work(Context());
  }
}

// Hands the duty to acknowledge to the caller, at most once per message, since handling_ is
// emptied. It gives something only while a version 2 message with a buffered plaintext is being
// handled. From then on DecryptMessages neither clears that plaintext nor sends the receipt; both
// become the work of Acknowledge.
std::optional<MessageReceiver::Carrier> MessageReceiver::TakeAcknowledgement() {
  if (!handling_) return std::nullopt;
  acknowledged_elsewhere_ = true;
  return std::exchange(handling_, std::nullopt);
}

// Makes up for what DecryptMessages leaves out once a message is taken over. Call it only when the
// taker's part is stored: after the plaintext is cleared, another delivery could not be handled
// from the buffer. A failure to clear is logged and the receipts still go out.
void MessageReceiver::Acknowledge(const Context& ctx, const Carrier& carrier) {
  if (auto cleared = device_.EventBuf()->ClearBufferedEventPlaintext(ctx, carrier.ciphertext_hash);
      !cleared) {
    log_.Error("Failed to clear buffered event plaintext",
               {{"ciphertext_hash", Hex(carrier.ciphertext_hash)},
                {"message_id", carrier.info.id},
                {"error", cleared.error()}});
  }
  // ProcessProtocolParts does not send this receipt for a message that was taken over before it
  // got that far.
  if (carrier.info.category == "peer" && hooks_.send_protocol_receipt) {
    hooks_.send_protocol_receipt(ctx, carrier.info.id, "peer_msg");
  }
  SendMessageReceipt(ctx, carrier.info, carrier.node);
}

void MessageReceiver::HandleEncryptedMessage(const Context& ctx, const Node& node) {
  Handle(ctx, node, false, false);
}

// Enters the same path as a first delivery, except that the sender is not recorded again.
// `handled_before` has one effect only: an unavailable message raises no second event.
void MessageReceiver::HandleAgain(const Context& ctx, const Node& node, bool handled_before) {
  Handle(ctx, node, true, handled_before);
}

void MessageReceiver::Handle(const Context& ctx, const Node& node, bool again,
                             bool handled_before) {
  const OwnAddresses own{.id = device_.GetJID(), .lid = device_.GetLID()};
  auto parsed = ParseMessageInfo(node, own, log_);
  if (!parsed) {
    // Not acknowledged: the service delivers it again, perhaps to a client that reads it.
    log_.Warnf("Failed to parse message: {}", parsed.error());
    return;
  }
  MessageInfo& info = *parsed;
  if (!again) RecordSender(ctx, info);
  // Before anything of it is decrypted: it may move the session on past what the earlier one
  // needs. Handled again, it may name an address that was not known to be its sender's before.
  const Result<MessageInfo> named = WithBothAddresses(ctx, info);
  // Asked even when the lookup failed, then with the addresses that the node itself gives. If the
  // hook takes the node, this call ends without an answer or a report.
  if (hooks_.hold_behind && hooks_.hold_behind(node, named.value_or(info))) return;
  if (!named) {
    // A message of the same sender under its other address may be in hand: taken now, this one
    // could overtake it.
    log_.Warnf(
        "Failed to look up the other address of the sender of message {} from {}, leaving it "
        "for delivery again: {}",
        info.id, info.source.SourceString(), named.error());
    LeftUnacknowledged(info, node, LeftBecause::kSenderUnread);
    return;
  }
  // For newsletters the parse sets sender and chat to the same address, so testing the sender is
  // enough.
  if (info.source.sender.server == kNewsletterServer) {
    HandlePlaintextMessage(ctx, info, node);
    return;
  }
  // `named` served only the question to hold_behind. Decryption continues with `info` and looks up
  // the LID itself where the node gives none.
  DecryptMessages(ctx, info, node, handled_before);
}

// Works on a copy, so the caller's info keeps what the node said. A number is completed by its LID
// and a LID by its number; an alternate given by the node is kept, and bots are not looked up. It
// fails only when the store could not be read.
Result<MessageInfo> MessageReceiver::WithBothAddresses(const Context& ctx,
                                                       const MessageInfo& info) const {
  MessageInfo named = info;
  const JID& sender = named.source.sender;
  if (!named.source.sender_alt.IsEmpty() || IsBot(sender)) return named;
  // Begins as an empty address, so that a sender on another server comes back without an alternate
  // instead of with an error.
  Result<JID> other = JID{};
  if (sender.server == kUserServer) {
    other = device_.LIDs()->GetLIDForPN(ctx, sender);
  } else if (sender.server == kLidServer) {
    other = device_.LIDs()->GetPNForLID(ctx, sender);
  }
  if (other) {
    named.source.sender_alt = *std::move(other);
  } else if (IsStoreUnavailable(other.error())) {
    return Fail(other.error());
  }
  // Any other failure leaves the address the node names: asking again would tell no more.
  return named;
}

void MessageReceiver::RecordSender(const Context& ctx, const MessageInfo& info) {
  if (hooks_.store_lid_pn) {
    if (!info.source.sender_alt.IsEmpty()) {
      hooks_.store_lid_pn(ctx, info.source.sender_alt, info.source.sender);
    } else if (!info.source.recipient_alt.IsEmpty()) {
      hooks_.store_lid_pn(ctx, info.source.recipient_alt, info.source.chat);
    }
  }
  // The names travel with every message; storing them must not hold up the next node.
  if (info.verified_name && !info.verified_name->Name().empty() && hooks_.update_business_name) {
    // `info` is captured by value because the task may run after the node has been dealt with. The
    // receiver itself must still exist then.
    InBackground(
        [this, info](const Context& task_ctx) { hooks_.update_business_name(task_ctx, info); });
  }
  const std::string& name = info.push_name;
  // A lone "-" counts as no name, and so does "username" in messenger mode; neither may replace a
  // stored name.
  if (!name.empty() && name != "-" && !(name == "username" && options_.messenger_mode()) &&
      hooks_.update_push_name) {
    InBackground(
        [this, info](const Context& task_ctx) { hooks_.update_push_name(task_ctx, info); });
  }
}

void MessageReceiver::HandlePlaintextMessage(const Context& ctx, const MessageInfo& info,
                                             const Node& node) {
  // Newsletters arrive in plaintext: one refused can be read when it comes again, but only
  // unacknowledged. Acknowledged at once, it never comes again, so it is dispatched without the
  // secret that could not be stored.
  refuse_unstored_ = options_.synchronous_ack;
  DeferredAck ack = MaybeDeferredAck(ctx, node);
  std::optional<LeftBecause> refused;
  const auto [plaintext, found] = node.GetOptionalChildByTag({"plaintext"});
  if (found) {
    // Content that is missing or does not decode is only logged. `refused` stays empty, so the
    // node is acknowledged like one that was read.
    if (const auto bytes = plaintext->BytesContent(); !bytes) {
      log_.Warnf("Plaintext message from {} doesn't have byte content", info.source.SourceString());
    } else if (auto message = Decode<WAWebProtobufsE2E::Message>(*bytes); !message) {
      log_.Warnf("Error unmarshaling plaintext message from {}: {}", info.source.SourceString(),
                 message.error());
    } else if (!StoreMessageSecret(ctx, info, *message)) {
      refused = LeftBecause::kStoreFailed;  // delivered again, when the secret may be stored
    } else {
      MessageEvent event{
          .info = info,
          .raw_message = std::make_shared<const WAWebProtobufsE2E::Message>(*std::move(message))};
      // The reader's errors are not asked for, so a "meta" without these times does not stop the
      // message.
      if (const auto [meta, has_meta] = node.GetOptionalChildByTag({"meta"}); has_meta) {
        AttrUtility attrs(meta->attrs);
        event.newsletter_meta =
            events::NewsletterMessageMeta{.edit_ts = attrs.UnixMilli("msg_edit_t"),
                                          .original_ts = attrs.UnixTime("original_msg_t")};
      }
      if (const Handled handled = hooks_.on_message(event); handled != Handled::kTaken) {
        refused = LeftOf(handled);
      } else if (hooks_.handled) {
        hooks_.handled();
      }
    }
  }
  // Without synchronous acknowledgements the ack has gone already.
  if (refused && options_.synchronous_ack) LeftUnacknowledged(info, node, *refused);
  // Each path through the method ends here, so the ack is settled while `node` still exists.
  ack.Complete(refused.has_value(), log_);
}

void MessageReceiver::DecryptMessages(const Context& ctx, MessageInfo& info, const Node& node,
                                      bool handled_before) {
  const auto [unavailable, has_unavailable] = node.GetOptionalChildByTag({"unavailable"});
  // "unavailable" counts only without an "enc" beside it. With one, there is something to decrypt
  // and the message takes the usual way.
  if (has_unavailable && !node.GetOptionalChildByTag({"enc"}).second) {
    const std::string type = AttrUtility(unavailable->attrs).OptionalString("type");
    log_.Warnf("Unavailable message {} from {} (type: {:?})", info.id, info.source.SourceString(),
               type);
    // A request hook decides over the ack: when it returns false, the node stays unacknowledged.
    // Without a hook the ack goes out at once.
    if (!hooks_.request_from_phone || hooks_.request_from_phone(ctx, node, info)) {
      SendAck(ctx, node);
    }
    // Only the event depends on handled_before; the phone is asked and the ack sent on each pass.
    if (!handled_before) {
      hooks_.on_undecryptable({.info = info, .is_unavailable = true, .unavailable_type = type});
    }
    return;
  }
  log_.Debugf("Decrypting message from {}", info.source.sender);

  // The address that the session is looked up under. It may become the LID below, while
  // info.source.sender stays as delivered.
  JID sender = info.source.sender;
  bool migrated = true;
  if (sender.server == kUserServer && !IsBot(sender)) {
    if (info.source.sender_alt.server == kLidServer) {
      migrated = decryptor_.MigrateSessionStore(ctx, info.source.sender, info.source.sender_alt);
      sender = info.source.sender_alt;
    } else if (auto lid = device_.LIDs()->GetLIDForPN(ctx, sender); !lid) {
      log_.Errorf("Failed to get LID for {}: {}", sender, lid.error());
      // Only an unreadable store stops the message. After another kind of failure it is decrypted
      // under the number, as when no LID is known.
      if (IsStoreUnavailable(lid.error())) {
        // Its LID may be known: decrypted under the number, the message would meet no session,
        // or a session that the LID's has left behind.
        log_.Warnf("Failed to look up the LID of message {} from {}, leaving it for delivery again",
                   info.id, info.source.SourceString());
        LeftUnacknowledged(info, node, LeftBecause::kStoreFailed);
        return;
      }
    } else if (!lid->IsEmpty()) {
      migrated = decryptor_.MigrateSessionStore(ctx, info.source.sender, *lid);
      // `info` goes on to the handlers, which in this way get both addresses.
      info.source.sender_alt = *lid;
      sender = *lid;
    } else {
      log_.Warnf("No LID found for {}", sender);
    }
  }
  if (!migrated) {
    // The sessions are still under the number: decrypted under the LID, the message would be
    // taken for one that cannot be read. Unacknowledged, it comes again and the move with it.
    log_.Warnf(
        "Failed to move the sessions of message {} from {} to its LID, leaving it for "
        "delivery again",
        info.id, info.source.SourceString());
    LeftUnacknowledged(info, node, LeftBecause::kStoreFailed);
    return;
  }

  // A delivery that names the sender by its LID may follow one that named it by its number,
  // whose plaintext was kept under the number.
  JID delivered_alt = info.source.sender_alt;
  if (delivered_alt.IsEmpty() && options_.enable_decrypted_event_buffer &&
      info.source.sender.server == kLidServer) {
    // A failed lookup is passed over: delivered_alt stays empty and decryption goes on without it.
    if (auto pn = device_.LIDs()->GetPNForLID(ctx, info.source.sender); pn) {
      delivered_alt = *pn;
    }
  }

  // Cleared for each node. TakeAcknowledgement may set it while a handler runs, and the code after
  // the loop reads it.
  acknowledged_elsewhere_ = false;
  // These collect over all children: whether there was an "enc", whether a direct one was tried,
  // whether the last decoded one had a bad protobuf, and whether one got through without a
  // refusal.
  bool recognized = false, contains_direct = false, protobuf_failed = false, handled = false;
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "enc") continue;
    recognized = true;
    AttrUtility attrs(child.attrs);
    const std::string type = attrs.OptionalString("type");
    if (type.empty()) continue;
    Result<MessageDecryptor::Decrypted> decrypted = Fail("not decrypted");
    if (type == "pkmsg" || type == "msg") {
      // `sender` may be the LID by now, so the delivered address and its alternate go along, as
      // the plaintext of an earlier delivery may be kept under either.
      decrypted = decryptor_.DecryptDM(ctx, child, sender, type == "pkmsg", info.timestamp,
                                       &info.source.sender, &delivered_alt);
      contains_direct = true;
    } else if (type == "skmsg" && info.source.is_group) {
      decrypted = decryptor_.DecryptGroupMsg(ctx, child, sender, info.source.chat, info.timestamp,
                                             &info.source.sender, &delivered_alt);
    } else if (type == "msmsg" && IsBot(info.source.sender)) {
      decrypted = DecryptBotMessage(ctx, info, child);
    } else {
      log_.Warnf("Unhandled encrypted message (type {}) from {}", type, info.source.sender);
      continue;
    }

    if (!decrypted) {
      const Error& error = decrypted.error();
      // Neither this case nor the old counter below is a failure: the content was used before. The
      // child is skipped without a second dispatch, and the node can still get its receipt at the
      // end, which stops it from coming again.
      if (error.Is(kEventAlreadyProcessed)) {
        log_.Debugf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), error);
        continue;
      }
      if (error.Is(signal::kErrOldCounter)) {
        log_.Warnf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), error);
        continue;
      }
      if (IsStoreUnavailable(error)) {
        // Not a message that cannot be read: nothing of its decryption was kept, so the service
        // delivers it again, unacknowledged, and it is decrypted then.
        log_.Warnf(
            "Failed to store the decryption of message {} from {}, leaving it for "
            "delivery again: {}",
            info.id, info.source.SourceString(), error);
        LeftUnacknowledged(info, node, LeftBecause::kStoreFailed);
        return;
      }
      log_.Warnf("Error decrypting message {} from {}: {}", info.id, info.source.SourceString(),
                 error);
      // An ended connection says nothing about the message, so there is no retry, no ack and no
      // event. The store check above has to come first, since it reports the node as left.
      if (ctx.Done() || error.Is(kErrCanceled)) return;
      // A missing sender key makes the message unavailable only if no direct child came before,
      // because that one might have carried the key. A lone "skmsg" without a key gives true; the
      // same after a "pkmsg" gives false.
      const bool is_unavailable =
          type == "skmsg" && !contains_direct && error.Is(signal::kErrNoSenderKey);
      // A bot answer that cannot be read is refused with an error code, and no retry receipt is
      // sent for it. Other types ask for a retry first and are then acknowledged.
      if (type == "msmsg") {
        SendAck(ctx, node, nack::kMissingMessageSecret);
      } else {
        if (hooks_.send_retry_receipt) hooks_.send_retry_receipt(ctx, node, info, is_unavailable);
        SendAck(ctx, node);
      }
      hooks_.on_undecryptable({.info = info,
                               .is_unavailable = is_unavailable,
                               .decrypt_fail_mode = attrs.OptionalString("decrypt-fail")});
      // The node has its answer now, so the children after this one are not tried.
      return;
    }

    // A message may be refused for a failed store only if a second delivery can be read. That
    // holds for a bot answer, which is decrypted with a stored secret, and for one whose plaintext
    // is buffered. For others the session has moved on, so they are handled without what could not
    // be stored.
    refuse_unstored_ = type == "msmsg" || (decrypted->ciphertext_hash.has_value() &&
                                           options_.enable_decrypted_event_buffer);
    const int retry_count = attrs.OptionalInt("count");
    // The plaintext is here, so the phone no longer needs to be asked for it.
    if (hooks_.cancel_phone_request) hooks_.cancel_phone_request(info.id);
    std::optional<LeftBecause> refused;
    const int version = attrs.OptionalInt("v");
    // The version selects the payload: 2 is a WAWebProtobufsE2E message, 3 goes to
    // HandleDecryptedArmadillo.
    if (version == 2) {
      auto message = Decode<WAWebProtobufsE2E::Message>(decrypted->plaintext);
      if (!message) {
        log_.Warnf("Error unmarshaling decrypted message from {}: {}", info.source.sender,
                   message.error());
        protobuf_failed = true;
        continue;
      }
      protobuf_failed = false;
      if (decrypted->ciphertext_hash && options_.enable_decrypted_event_buffer) {
        // Set just around the handling below, the only time in which TakeAcknowledgement finds
        // something. Without a buffered plaintext the duty cannot be handed over, since a message
        // taken but not yet stored could not be recovered.
        handling_ =
            Carrier{.node = node, .info = info, .ciphertext_hash = *decrypted->ciphertext_hash};
      }
      refused = HandleDecryptedMessage(
          ctx, info, std::make_shared<const WAWebProtobufsE2E::Message>(*std::move(message)),
          retry_count);
      // Emptied whether it was taken or not, so that a later call cannot take a message that is
      // already settled.
      handling_.reset();
    } else if (version == 3) {
      const ArmadilloOutcome outcome =
          HandleDecryptedArmadillo(ctx, info, decrypted->plaintext, retry_count);
      protobuf_failed = outcome.protobuf_failed;
      if (protobuf_failed) continue;
      if (outcome.handled != Handled::kTaken) refused = LeftOf(outcome.handled);
    } else {
      log_.Warnf("Unknown version {} in decrypted message from {}", version, info.source.sender);
    }
    // Leaving here skips MarkHandled as well as the receipt: the buffered plaintext stays and
    // serves the next delivery.
    if (refused) {
      log_.Warnf("Handler for {} failed", info.id);
      LeftUnacknowledged(info, node, *refused);
      return;
    }
    handled = true;
    // Taken over, it stays buffered until its part is stored: it may come again.
    if (decrypted->ciphertext_hash && options_.enable_decrypted_event_buffer &&
        !acknowledged_elsewhere_) {
      MarkHandled(ctx, info, *decrypted->ciphertext_hash);
    }
  }

  // At most one answer goes out, and the order matters: no "enc" at all, then an undecodable last
  // payload, then the ordinary receipt unless someone else has taken it over.
  if (!recognized) {
    SendAck(ctx, node, nack::kUnrecognizedStanza);
  } else if (protobuf_failed) {
    SendAck(ctx, node, nack::kInvalidProtobuf);
  } else if (!acknowledged_elsewhere_) {
    SendMessageReceipt(ctx, info, node);
  }
  // Called once for the node after its answer, however many children were handled.
  if (handled && hooks_.handled) hooks_.handled();
}

void MessageReceiver::MarkHandled(const Context& ctx, const MessageInfo& info,
                                  const ByteArray<32>& hash) {
  // A failure to clear is logged and changes nothing else: the message has been handled and still
  // gets its receipt.
  if (auto cleared = device_.EventBuf()->ClearBufferedEventPlaintext(ctx, hash); !cleared) {
    log_.Error(
        "Failed to clear buffered event plaintext",
        {{"ciphertext_hash", Hex(hash)}, {"message_id", info.id}, {"error", cleared.error()}});
  } else {
    log_.Debug("Deleted event plaintext from buffer",
               {{"ciphertext_hash", Hex(hash)}, {"message_id", info.id}});
  }
  // The cleanup of old hashes rides along with handled messages, at most once per
  // kBufferCleanupInterval. A zero time means that none has run yet, so the first message that
  // gets here starts one.
  const Time now = options_.clock->Now();
  if (ctx.Done() ||
      (!last_buffer_cleanup_.IsZero() && now - last_buffer_cleanup_ <= kBufferCleanupInterval)) {
    return;
  }
  // Set before the deletion runs, so a failed one is not repeated with the next message but waits
  // for the interval.
  last_buffer_cleanup_ = now;
  // Once begun, the deletion is finished even when the connection that started it ends.
  InBackground([this](const Context& task_ctx) {
    if (auto deleted = device_.EventBuf()->DeleteOldBufferedHashes(task_ctx.WithoutCancel());
        !deleted) {
      log_.Errorf("Failed to delete old buffered hashes: {}", deleted.error());
    }
  });
}

Result<MessageDecryptor::Decrypted> MessageReceiver::DecryptBotMessage(const Context& ctx,
                                                                       const MessageInfo& info,
                                                                       const Node& enc) {
  // The secret is that of the message the bot responds to, found by chat, sender and id. If "meta"
  // names no sender, the own account is taken: its LID for a bot on kBotServer, its number for any
  // other.
  JID target_sender = info.msg_meta_info.target_sender;
  if (target_sender.user.empty()) {
    target_sender = info.source.sender.server == kBotServer ? device_.GetLID() : device_.GetJID();
  }
  // An "inner" or "last" edit is decrypted under the id of the message it edits. With id "B" and
  // edit_target_id "A" that is "A"; for other edits, or none, it is "B".
  const MsgBotInfo& bot = info.msg_bot_info;
  const std::string& message_id =
      bot.edit_type == "inner" || bot.edit_type == "last" ? bot.edit_target_id : info.id;
  const std::string& target_id = info.msg_meta_info.target_id;
  auto secret =
      device_.MsgSecrets()->GetMessageSecret(ctx, info.source.chat, target_sender, target_id);
  if (!secret) {
    // Wrapped, so that a store that could not be read leaves the answer for delivery again.
    return Fail(secret.error().Wrap(fmt::format("failed to get message secret for {}", target_id)));
  }
  // The store answered but has no such secret, which is an ordinary failure: DecryptMessages then
  // refuses the node instead of leaving it.
  if (!secret->secret || secret->secret->empty()) {
    return Fail("message secret for {} not found", target_id);
  }
  // Content that is not bytes cannot be a bot answer: a decryption failure like any other.
  const auto bytes = enc.BytesContent();
  if (!bytes || !std::holds_alternative<Bytes>(enc.content)) {
    return Fail("message content is not a byte slice");
  }
  auto message = Decode<WAWebProtobufsE2E::MessageSecretMessage>(*bytes);
  if (!message) {
    return Fail("failed to unmarshal MessageSecretMessage protobuf: {}", message.error());
  }
  TRY_ASSIGN(Bytes plaintext,
             MessageSecrets::DecryptBotMessage(*secret->secret, EncryptedSecret::Of(*message),
                                               message_id, target_sender, info));
  // There is no ciphertext hash, as bot answers are not buffered here. They can therefore not be
  // taken over, and DecryptMessages permits their refusal by type instead.
  return MessageDecryptor::Decrypted{.plaintext = std::move(plaintext)};
}

// An empty result means that the message is done with, whether or not it reached on_message. The
// secret and the protocol parts come first, so a handler is not given a message that is about to
// be refused for them.
std::optional<LeftBecause> MessageReceiver::HandleDecryptedMessage(
    const Context& ctx, const MessageInfo& info,
    std::shared_ptr<const WAWebProtobufsE2E::Message> message, int retry_count) {
  // What could not be stored for lack of room is refused as a failed handler's message is: the
  // node stays unacknowledged, and its buffered plaintext is handled again when it comes back.
  if (!StoreMessageSecret(ctx, info, *message)) return LeftBecause::kStoreFailed;
  switch (ProcessProtocolParts(ctx, info, *message)) {
    case Parts::kUnstored:
      return LeftBecause::kStoreFailed;
    case Parts::kRefused:
      return LeftBecause::kRefused;
    // The protocol hook dealt with the message completely: it counts as handled, and on_message
    // does not hear of it.
    case Parts::kNoEvent:
      return std::nullopt;
    case Parts::kDispatch:
      break;
  }
  const Handled handled = hooks_.on_message(
      {.info = info, .raw_message = std::move(message), .retry_count = retry_count});
  if (handled != Handled::kTaken) return LeftOf(handled);
  return std::nullopt;
}

// True means that handling may go on, not that a secret was stored; a message without one returns
// true as well.
bool MessageReceiver::StoreMessageSecret(const Context& ctx, const MessageInfo& info,
                                         const WAWebProtobufsE2E::Message& message) {
  // The secret of a message that others may later change (a poll, an event) is kept for
  // decrypting those changes.
  const std::string& secret = message.messagecontextinfo().messagesecret();
  if (secret.empty()) return true;
  if (auto stored = device_.MsgSecrets()->PutMessageSecret(ctx, info.source.chat,
                                                           info.source.sender, info.id, secret);
      !stored) {
    log_.Errorf("Failed to store message secret key for {}: {}", info.id, stored.error());
    // Refuses only when both hold: the store was unavailable and the message can be read again.
    // Otherwise the loss of the secret is accepted so that the message still gets through.
    return !IsStoreUnavailable(stored.error()) || !refuse_unstored_;
  } else {
    log_.Debugf("Stored message secret key for {}", info.id);
  }
  return true;
}

MessageReceiver::Parts MessageReceiver::ProcessProtocolParts(
    const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& received) {
  // A message sent from another own device comes wrapped. The inner one is used here for keys and
  // protocol parts, while HandleDecryptedMessage dispatches the outer one as received.
  const WAWebProtobufsE2E::Message& message =
      received.has_devicesentmessage() && received.devicesentmessage().has_message()
          ? received.devicesentmessage().message()
          : received;
  if (message.has_senderkeydistributionmessage()) {
    if (info.source.is_group) {
      // Done before the check for own devices below, because a group member's key is needed to
      // read that member's later messages.
      if (!HandleSenderKeyDistribution(
              ctx, info.source.chat, SenderKeyAddress(info.source),
              message.senderkeydistributionmessage().axolotlsenderkeydistributionmessage())) {
        return Parts::kUnstored;
      }
    } else {
      log_.Warnf("Got sender key distribution message in non-group chat from {}",
                 info.source.sender);
    }
  }
  // Only the account's own devices may steer this one.
  if (!message.has_protocolmessage() || !info.source.is_from_me) return Parts::kDispatch;
  const auto& protocol = message.protocolmessage();
  // Without a hook the message counts as kHandled, so a key share in it is still stored and the
  // event still dispatched.
  const ProtocolOutcome outcome = hooks_.on_protocol_message
                                      ? hooks_.on_protocol_message(ctx, info, protocol)
                                      : ProtocolOutcome::kHandled;
  if (outcome == ProtocolOutcome::kRedeliver) return Parts::kRefused;
  if (outcome == ProtocolOutcome::kNotStored) return Parts::kUnstored;
  // Follows the hook's verdict, so keys are not stored for a message that the hook wants to have
  // again.
  if (protocol.has_appstatesynckeyshare() &&
      !HandleAppStateSyncKeyShare(ctx, protocol.appstatesynckeyshare())) {
    return Parts::kUnstored;
  }
  // Sent only once the key share has been dealt with, since a refused message must not be
  // confirmed. For one taken over, Acknowledge sends it.
  if (info.category == "peer" && hooks_.send_protocol_receipt && !acknowledged_elsewhere_) {
    hooks_.send_protocol_receipt(ctx, info.id, "peer_msg");
  }
  return outcome == ProtocolOutcome::kHandled ? Parts::kDispatch : Parts::kNoEvent;
}

bool MessageReceiver::HandleSenderKeyDistribution(const Context& ctx, const JID& chat,
                                                  const JID& sender, ByteView distribution) {
  // Sender keys are kept per group and per device of the sender, so two devices of one user have
  // separate keys.
  const signal::SenderKeyName name{
      .group_id = chat.String(),
      .sender = {.name = sender.SignalAddressUser(), .device_id = sender.device}};
  auto parsed = signal::SenderKeyDistributionMessage::Parse(distribution);
  if (!parsed) {
    log_.Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender, chat,
                parsed.error());
    // True although nothing was stored: the same bytes would fail again, so refusing the message
    // would gain nothing.
    return true;
  }
  // Held until the method returns, so that building the session cannot interleave with other work
  // under the same lock name. The name joins group and sender, which leaves other senders free to
  // proceed.
  const SessionLocks::Guard guard =
      locks_.Lock({"senderkey " + name.group_id + " " + name.sender.String()});
  DeviceSignalStore store(device_);
  if (auto processed = signal::GroupSessionBuilder(store).Process(ctx, name, *parsed); !processed) {
    log_.Errorf("Failed to process sender key distribution message from {} for {}: {}", sender,
                chat, processed.error());
    // Follows the rule of StoreMessageSecret: an unavailable store refuses the message only if it
    // can be read again.
    return !IsStoreUnavailable(processed.error()) || !refuse_unstored_;
  }
  log_.Debugf("Processed sender key distribution message from {} in {}", name.sender.String(),
              name.group_id);
  return true;
}

bool MessageReceiver::HandleAppStateSyncKeyShare(
    const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  log_.Debugf("Got {} new app state keys", share.keys_size());
  std::vector<Bytes> key_ids;
  for (const auto& key : share.keys()) {
    const std::string& id = key.keyid().keyid();
    key_ids.push_back(ToBytes(id));
    auto fingerprint = Encode(key.keydata().fingerprint());
    if (!fingerprint) {
      log_.Errorf("Failed to marshal fingerprint of app state sync key {}", UpperHex(id));
      // One unusable key does not cost the others in the share.
      continue;
    }
    const AppStateSyncKey stored{.data = ToBytes(key.keydata().keydata()),
                                 .fingerprint = ToBytes(*fingerprint),
                                 .timestamp = key.keydata().timestamp()};
    if (auto put = device_.AppStateKeys()->PutAppStateSyncKey(ctx, id, stored); !put) {
      log_.Errorf("Failed to store app state sync key {}: {}", UpperHex(id), put.error());
      // Keys stored before this one stay, and the next delivery goes through the whole share
      // again. If the message could not be read twice, the loop moves on and saves what it can.
      if (IsStoreUnavailable(put.error()) && refuse_unstored_) return false;  // it comes again
    } else {
      log_.Debugf("Received app state sync key {} (ts: {})", UpperHex(id), stored.timestamp);
    }
  }
  // Called once for the whole share, and not at all when a refusal ended the loop early.
  if (hooks_.on_app_state_keys) hooks_.on_app_state_keys(ctx, key_ids);
  return true;
}

}  // namespace ostrel::tamsel
