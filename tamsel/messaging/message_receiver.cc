#include "tamsel/messaging/message_receiver.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_node.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/errors.h"
#include "tamsel/types/own_account.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {

MessageReceiver::MessageReceiver(Device& device, MessageDecryptor& decryptor,
                                 ReceiptActivity& activity, Hooks hooks, Logger log,
                                 bool enable_decrypted_event_buffer)
    : device_(device),
      decryptor_(decryptor),
      activity_(activity),
      hooks_(std::move(hooks)),
      log_(std::move(log)),
      buffer_enabled_(enable_decrypted_event_buffer) {}

void MessageReceiver::Send(const Context& ctx, const Node& node) {
  if (auto sent = hooks_.send_node(ctx, node); !sent) {
    log_.Warnf("Failed to send {} for {}: {}", node.Tag,
               AttrUtility(node.Attrs).OptionalString("id"), sent.error());
  }
}

void MessageReceiver::HandleEncryptedMessage(const Context& ctx, const Node& node) {
  const OwnAddresses own{.id = device_.GetJID(), .lid = device_.GetLID()};
  auto parsed = ParseMessageInfo(node, own, log_);
  if (!parsed) {
    // Not acknowledged: the service delivers it again, perhaps to a client that reads it.
    log_.Warnf("Failed to parse message: {}", parsed.error());
    return;
  }
  MessageInfo& info = *parsed;
  if (hooks_.store_lid_pn) {
    if (!info.source.sender_alt.IsEmpty()) {
      hooks_.store_lid_pn(ctx, info.source.sender_alt, info.source.sender);
    } else if (!info.source.recipient_alt.IsEmpty()) {
      hooks_.store_lid_pn(ctx, info.source.recipient_alt, info.source.chat);
    }
  }
  if (info.source.sender.Server == kNewsletterServer) {
    // Newsletters arrive in plaintext.
    Send(ctx, BuildAck(node));
    const auto [plaintext, found] = node.GetOptionalChildByTag({"plaintext"});
    if (!found) return;
    const auto bytes = plaintext->BytesContent();
    if (!bytes) {
      log_.Warnf("Plaintext message from {} doesn't have byte content", info.source.sender);
      return;
    }
    auto message = Decode<WAWebProtobufsE2E::Message>(*bytes);
    if (!message) {
      log_.Warnf("Error unmarshaling plaintext message from {}: {}", info.source.sender,
                 message.error());
      return;
    }
    hooks_.on_message(
        {.info = info,
         .raw_message = std::make_shared<const WAWebProtobufsE2E::Message>(*std::move(message))});
    return;
  }
  DecryptMessages(ctx, info, node);
}

void MessageReceiver::DecryptMessages(const Context& ctx, MessageInfo& info, const Node& node) {
  const auto [unavailable, has_unavailable] = node.GetOptionalChildByTag({"unavailable"});
  if (has_unavailable && !node.GetOptionalChildByTag({"enc"}).second) {
    const std::string type = AttrUtility(unavailable->Attrs).OptionalString("type");
    log_.Warnf("Unavailable message {} from {} (type: {:?})", info.id, info.source.sender, type);
    Send(ctx, BuildAck(node));
    hooks_.on_undecryptable({.info = info, .is_unavailable = true, .unavailable_type = type});
    return;
  }
  log_.Debugf("Decrypting message from {}", info.source.sender);

  JID sender = info.source.sender;
  if (sender.Server == kUserServer && !IsBot(sender)) {
    if (info.source.sender_alt.Server == kLidServer) {
      decryptor_.MigrateSessionStore(ctx, info.source.sender, info.source.sender_alt);
      sender = info.source.sender_alt;
    } else if (auto lid = device_.LIDs()->GetLIDForPN(ctx, sender); !lid) {
      log_.Errorf("Failed to get LID for {}: {}", sender, lid.error());
    } else if (!lid->IsEmpty()) {
      decryptor_.MigrateSessionStore(ctx, info.source.sender, *lid);
      info.source.sender_alt = *lid;
      sender = *lid;
    } else {
      log_.Warnf("No LID found for {}", sender);
    }
  }

  bool recognized = false, contains_direct = false, protobuf_failed = false;
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "enc") continue;
    recognized = true;
    AttrUtility attrs(child.Attrs);
    const std::string type = attrs.OptionalString("type");
    if (type.empty()) continue;
    Result<MessageDecryptor::Decrypted> decrypted = Fail("not decrypted");
    if (type == "pkmsg" || type == "msg") {
      decrypted = decryptor_.DecryptDM(ctx, child, sender, type == "pkmsg", info.timestamp);
      contains_direct = true;
    } else if (type == "skmsg" && info.source.is_group) {
      decrypted = decryptor_.DecryptGroupMsg(ctx, child, sender, info.source.chat, info.timestamp);
    } else if (type == "msmsg" && IsBot(info.source.sender)) {
      // Bot answers need the invoking message's secret, which this client never sends.
      decrypted = Fail("bot answers are not supported by this client");
    } else {
      log_.Warnf("Unhandled encrypted message (type {}) from {}", type, info.source.sender);
      continue;
    }

    if (!decrypted) {
      const Error& error = decrypted.error();
      if (error.Is(kEventAlreadyProcessed)) {
        log_.Debugf("Ignoring message {} from {}: {}", info.id, info.source.sender, error);
        continue;
      }
      if (error.Is(signal::kErrOldCounter)) {
        log_.Warnf("Ignoring message {} from {}: {}", info.id, info.source.sender, error);
        continue;
      }
      log_.Warnf("Error decrypting message {} from {}: {}", info.id, info.source.sender, error);
      if (ctx.Done() || error.Is(kErrCanceled)) return;
      const bool is_unavailable =
          type == "skmsg" && !contains_direct && error.Is(signal::kErrNoSenderKey);
      if (type == "msmsg") {
        Send(ctx, BuildAck(node, nack::kMissingMessageSecret));
      } else {
        if (hooks_.send_retry_receipt) hooks_.send_retry_receipt(ctx, node, info, is_unavailable);
        Send(ctx, BuildAck(node));
      }
      hooks_.on_undecryptable({.info = info,
                               .is_unavailable = is_unavailable,
                               .decrypt_fail_mode = attrs.OptionalString("decrypt-fail")});
      return;
    }

    const int retry_count = attrs.OptionalInt("count");
    bool handler_failed = false;
    const int version = attrs.OptionalInt("v");
    if (version == 2) {
      auto message = Decode<WAWebProtobufsE2E::Message>(decrypted->plaintext);
      if (!message) {
        log_.Warnf("Error unmarshaling decrypted message from {}: {}", info.source.sender,
                   message.error());
        protobuf_failed = true;
        continue;
      }
      protobuf_failed = false;
      handler_failed = HandleDecryptedMessage(
          ctx, info, std::make_shared<const WAWebProtobufsE2E::Message>(*std::move(message)),
          retry_count);
    } else {
      log_.Warnf("Unknown version {} in decrypted message from {}", version, info.source.sender);
    }
    if (handler_failed) {
      log_.Warnf("Handler for {} failed", info.id);
      return;
    }
    if (decrypted->ciphertext_hash && buffer_enabled_) {
      if (auto cleared =
              device_.EventBuf()->ClearBufferedEventPlaintext(ctx, *decrypted->ciphertext_hash);
          !cleared) {
        log_.Error("Failed to clear buffered event plaintext",
                   {{"ciphertext_hash", Hex(*decrypted->ciphertext_hash)},
                    {"message_id", info.id},
                    {"error", cleared.error()}});
      }
    }
  }

  if (!recognized) {
    Send(ctx, BuildAck(node, nack::kUnrecognizedStanza));
  } else if (protobuf_failed) {
    Send(ctx, BuildAck(node, nack::kInvalidProtobuf));
  } else {
    Send(ctx, BuildMessageReceipt(info, node, activity_.Active()));
  }
}

bool MessageReceiver::HandleDecryptedMessage(
    const Context& ctx, const MessageInfo& info,
    std::shared_ptr<const WAWebProtobufsE2E::Message> message, int retry_count) {
  // The secret of a message that others may later change (a poll, an event) is kept for
  // decrypting those changes.
  if (message->messagecontextinfo().has_messagesecret()) {
    if (auto stored = device_.MsgSecrets()->PutMessageSecret(
            ctx, info.source.chat, info.source.sender, info.id,
            message->messagecontextinfo().messagesecret());
        !stored) {
      log_.Errorf("Failed to store message secret key for {}: {}", info.id, stored.error());
    }
  }
  return hooks_.on_message(
      {.info = info, .raw_message = std::move(message), .retry_count = retry_count});
}

}  // namespace ostrel::tamsel
