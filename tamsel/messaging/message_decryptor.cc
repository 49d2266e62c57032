#include "tamsel/messaging/message_decryptor.h"

#include "base/digest.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/messages.h"
#include "tamsel/signal/session_cipher.h"
#include "tamsel/store/signalstore/signal_store.h"

namespace ostrel::tamsel {
namespace {

signal::Address AddressOf(const JID& device) {
  return {.name = device.SignalAddressUser(), .device_id = device.device};
}

Result<ByteView> Content(const Node& enc) {
  const auto bytes = enc.BytesContent();
  if (!bytes || !std::holds_alternative<Bytes>(enc.content)) {
    return Fail("message content is not a byte slice");
  }
  return *bytes;
}

int VersionOf(const Node& enc) { return AttrUtility(enc.attrs).OptionalInt("v"); }

// The addresses besides the delivered one that an earlier delivery of the same ciphertext may
// have kept its plaintext under: the one decryption uses, and the delivery's other address.
std::vector<std::string> OtherAddresses(const JID& sender, const JID* delivered_alt) {
  std::vector<std::string> others{sender.String()};
  if (delivered_alt != nullptr && !delivered_alt->IsEmpty() &&
      delivered_alt->String() != others.front()) {
    others.push_back(delivered_alt->String());
  }
  return others;
}

}  // namespace

Result<void> ClearUntrustedIdentity(const Context& ctx, Device& device, const JID& target) {
  const std::string address = target.SignalAddress();
  TRY_PREFIX(device.Identities()->DeleteIdentity(ctx, address), "failed to delete identity");
  TRY_PREFIX(device.Sessions()->DeleteSession(ctx, address), "failed to delete session");
  return {};
}

ByteArray<32> CiphertextHash(ByteView ciphertext, const std::vector<std::string>& parts) {
  Sha256Stream hash;
  hash.Update(ciphertext);
  static constexpr std::uint8_t kZero[2] = {0, 0};
  for (const std::string& part : parts) {
    hash.Update(ByteView(kZero, 1));
    hash.Update(part);
  }
  hash.Update(ByteView(kZero, 2));
  return hash.Finish();
}

MessageDecryptor::MessageDecryptor(Device& device, SessionLocks& locks, Logger log,
                                   Settings settings, IdentityChanged identity_changed)
    : device_(device),
      locks_(locks),
      log_(std::move(log)),
      settings_(settings),
      identity_changed_(std::move(identity_changed)) {}

Result<MessageDecryptor::Decrypted> MessageDecryptor::DecryptDM(const Context& ctx, const Node& enc,
                                                                const JID& sender, bool prekey,
                                                                Time server_time,
                                                                const JID* delivered_as,
                                                                const JID* delivered_alt) {
  const std::string kind = prekey ? "prekey" : "normal";
  const std::vector<std::string> parts{kind, (delivered_as ? *delivered_as : sender).String()};
  std::vector<std::vector<std::string>> also;
  for (const std::string& other : OtherAddresses(sender, delivered_alt))
    also.push_back({kind, other});
  TRY_ASSIGN(const ByteView ciphertext, Content(enc));
  const signal::Address address = AddressOf(sender);
  // The session is loaded and stored again under its lock, so that a send in between neither
  // loses this ratchet step nor reuses a message key.
  const SessionLocks::Guard guard = locks_.Lock({sender.SignalAddress()});
  Decrypted decrypted;
  Result<Bytes> plaintext;
  if (prekey) {
    TRY_ASSIGN_PREFIX(const signal::PreKeySignalMessage message,
                      signal::PreKeySignalMessage::Parse(ciphertext),
                      "failed to parse prekey message");
    const auto decrypt = [&](const Context& txn) -> Result<Bytes> {
      DeviceSignalStore store(device_);
      signal::SessionCipher cipher(store, address);
      Result<Bytes> result = cipher.Decrypt(txn, message);
      if (!result && result.error().Is(signal::kErrUntrustedIdentity) &&
          settings_.auto_trust_identity()) {
        log_.Warnf(
            "Got {} error while trying to decrypt prekey message from {}, clearing stored "
            "identity and retrying",
            result.error(), sender);
        TRY_PREFIX(ClearUntrustedIdentity(txn, device_, sender),
                   "failed to clear untrusted identity");
        if (identity_changed_) identity_changed_(sender);
        result = cipher.Decrypt(txn, message);
      }
      return result;
    };
    plaintext = BufferedDecrypt(ctx, ciphertext, server_time, decrypt, parts, also,
                                decrypted.ciphertext_hash);
    TRY_PREFIX(plaintext, "failed to decrypt prekey message");
  } else {
    TRY_ASSIGN_PREFIX(const signal::SignalMessage message, signal::SignalMessage::Parse(ciphertext),
                      "failed to parse normal message");
    const auto decrypt = [&](const Context& txn) -> Result<Bytes> {
      DeviceSignalStore store(device_);
      return signal::SessionCipher(store, address).Decrypt(txn, message);
    };
    plaintext = BufferedDecrypt(ctx, ciphertext, server_time, decrypt, parts, also,
                                decrypted.ciphertext_hash);
    TRY_PREFIX(plaintext, "failed to decrypt normal message");
  }
  TRY_ASSIGN_PREFIX(decrypted.plaintext, UnpadMessage(*plaintext, VersionOf(enc)),
                    "failed to unpad message");
  return decrypted;
}

Result<MessageDecryptor::Decrypted> MessageDecryptor::DecryptGroupMsg(
    const Context& ctx, const Node& enc, const JID& sender, const JID& chat, Time server_time,
    const JID* delivered_as, const JID* delivered_alt) {
  TRY_ASSIGN(const ByteView ciphertext, Content(enc));
  std::vector<std::vector<std::string>> also;
  for (const std::string& other : OtherAddresses(sender, delivered_alt)) {
    also.push_back({"senderkey", chat.String(), other});
  }
  const signal::SenderKeyName name{.group_id = chat.String(), .sender = AddressOf(sender)};
  const SessionLocks::Guard guard =
      locks_.Lock({"senderkey " + name.group_id + " " + name.sender.String()});
  TRY_ASSIGN_PREFIX(const signal::SenderKeyMessage message,
                    signal::SenderKeyMessage::Parse(ciphertext), "failed to parse group message");
  Decrypted decrypted;
  const auto decrypt = [&](const Context& txn) -> Result<Bytes> {
    DeviceSignalStore store(device_);
    return signal::GroupCipher(store, name).Decrypt(txn, message);
  };
  TRY_ASSIGN_PREFIX(const Bytes plaintext,
                    BufferedDecrypt(ctx, ciphertext, server_time, decrypt,
                                    {"senderkey", chat.String(),
                                     (delivered_as ? *delivered_as : sender).String()},
                                    also, decrypted.ciphertext_hash),
                    "failed to decrypt group message");
  TRY_ASSIGN(decrypted.plaintext, UnpadMessage(plaintext, VersionOf(enc)));
  return decrypted;
}

Result<Bytes> MessageDecryptor::BufferedDecrypt(
    const Context& ctx, ByteView ciphertext, Time server_time,
    const std::function<Result<Bytes>(const Context&)>& decrypt,
    const std::vector<std::string>& parts, const std::vector<std::vector<std::string>>& also,
    std::optional<ByteArray<32>>& hash) {
  const std::shared_ptr<EventBuffer> buffer = device_.EventBuf();
  if (!settings_.enable_decrypted_event_buffer) {
    // In one transaction all the same, so that a decryption whose state could not all be stored
    // leaves the sessions, identities and pre-keys as they were, and the message can be
    // decrypted when it comes again.
    Bytes plaintext;
    TRY(buffer->DoDecryptionTxn(ctx, [&](const Context& txn) -> Result<void> {
      TRY_ASSIGN(plaintext, decrypt(txn));
      return {};
    }));
    return plaintext;
  }
  const ByteArray<32> key = CiphertextHash(ciphertext, parts);
  hash = key;
  TRY_ASSIGN_PREFIX(std::optional<BufferedEvent> row, buffer->GetBufferedEvent(ctx, key),
                    "failed to get buffered event");
  for (const std::vector<std::string>& other : also) {
    if (row) break;
    if (other == parts) continue;
    // Kept by an earlier delivery that named the sender otherwise, or by an earlier version
    // under the address decryption used.
    const ByteArray<32> other_key = CiphertextHash(ciphertext, other);
    TRY_ASSIGN_PREFIX(row, buffer->GetBufferedEvent(ctx, other_key),
                      "failed to get buffered event");
    if (row) hash = other_key;
  }
  if (row && row->plaintext) {
    log_.Debug("Returning previously decrypted plaintext", {{"ciphertext_hash", Hex(*hash)}});
    return *row->plaintext;
  }
  if (row) {
    return Fail(Error(kEventAlreadyProcessed, fmt::format("{} at {}", kEventAlreadyProcessed.text(),
                                                          row->insert_time.Rfc3339Nano())));
  }
  Bytes plaintext;
  TRY(buffer->DoDecryptionTxn(ctx, [&](const Context& txn) -> Result<void> {
    TRY_ASSIGN(plaintext, decrypt(txn));
    TRY_PREFIX(buffer->PutBufferedEvent(txn, key, plaintext, server_time),
               "failed to save decrypted event to buffer");
    return {};
  }));
  log_.Debug("Successfully decrypted and saved event", {{"ciphertext_hash", Hex(key)}});
  return plaintext;
}

bool MessageDecryptor::MigrateSessionStore(const Context& ctx, const JID& pn, const JID& lid) {
  // The move rewrites the sender device's session under both addresses.
  const SessionLocks::Guard guard = locks_.Lock({pn.SignalAddress(), lid.SignalAddress()});
  if (auto migrated = device_.Sessions()->MigratePNToLID(ctx, pn, lid); !migrated) {
    log_.Errorf("Failed to migrate signal store from {} to {}: {}", pn, lid, migrated.error());
    return !IsStoreUnavailable(migrated.error());
  }
  return true;
}

}  // namespace ostrel::tamsel
