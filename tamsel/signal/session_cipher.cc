/*
 * Moves a double-ratchet session on by one message at a time: loads the record, takes the
 * message's keys from a chain, encrypts or decrypts, and stores the record again. Both Decrypt
 * overloads go through DecryptWithRecord, which runs DecryptWithState on a copy of each state it
 * tries; the overload for pre-key messages may first add a new session to the record. Changes are
 * made on local copies, so an error before StoreSession leaves the stored session as it was.
 */
#include "tamsel/signal/session_cipher.h"

#include <optional>

#include "base/cipher.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/ratchet.h"

namespace ostrel::signal {
namespace {

// The chain on which the peer sent with `ratchet_key`. A key not seen before is the peer's next
// ratchet step: this side steps too, to a new sending chain.
Result<Chain*> ReceiverChain(SessionState& state, const PublicKey& ratchet_key) {
  if (Chain* chain = state.FindReceiverChain(ratchet_key)) return chain;

  const Chain& sending = *state.sender_chain;
  if (!sending.sender_ratchet_private) {
    return Fail(kErrInvalidMessage, "session has no private ratchet key");
  }
  // The first step pairs the peer's new key with the private key of the current sending chain and
  // gives the receiving chain. The second starts from the root key of the first, with a fresh
  // private key, and gives the sending chain. In another order the two sides would derive
  // different keys.
  TRY_ASSIGN(const auto receiving,
             ratchet::Step(state.root_key, ratchet_key, *sending.sender_ratchet_private));
  const KeyPair next_ratchet = KeyPair::Generate();
  TRY_ASSIGN(const auto next_sending,
             ratchet::Step(receiving.first, ratchet_key, next_ratchet.private_key));

  // Must be read before sender_chain is replaced, since `sending` refers to it. An index of 3
  // means that messages 0 to 2 were sent, so 2 is recorded; an index of 0 or 1 gives 0.
  state.previous_counter = sending.chain_key.index > 0 ? sending.chain_key.index - 1 : 0;
  state.sender_chain = Chain{.sender_ratchet_key = next_ratchet.public_key,
                             .sender_ratchet_private = next_ratchet.private_key,
                             .chain_key = next_sending.second};
  state.root_key = next_sending.first;
  state.receiver_chains.push_back(
      Chain{.sender_ratchet_key = ratchet_key, .chain_key = receiving.second});
  // The new chain is last, so trimming the front does not remove it. The pointer is taken only
  // afterwards, because erase moves the elements.
  if (state.receiver_chains.size() > kMaxReceiverChains) {
    state.receiver_chains.erase(state.receiver_chains.begin());
  }
  return &state.receiver_chains.back();
}

// The keys of message `counter` of the chain: kept ones for a message that was skipped, else
// derived by moving the chain on, keeping the keys of what it skips.
Result<MessageKeys> TakeMessageKeys(Chain& chain, std::uint32_t counter) {
  // The index is the next counter expected in order. With the index at 5, message 3 can be read
  // only if its keys were kept.
  if (chain.chain_key.index > counter) {
    for (auto it = chain.message_keys.begin(); it != chain.message_keys.end(); ++it) {
      if (it->index == counter) {
        // Copied first, as erase destroys the element. With the keys gone, a second delivery of
        // the message ends in kErrOldCounter.
        const MessageKeys keys = *it;
        chain.message_keys.erase(it);
        return keys;
      }
    }
    return Fail(kErrOldCounter, "message {} of a chain at {} was received already", counter,
                chain.chain_key.index);
  }
  // The index is not above the counter here, so the unsigned difference cannot wrap. The limit
  // bounds how many keys one message can make this side derive before its MAC is checked.
  if (counter - chain.chain_key.index > kMaxForwardJump) {
    return Fail(kErrInvalidMessage, "message {} is more than {} ahead of its chain at {}", counter,
                kMaxForwardJump, chain.chain_key.index);
  }
  ChainKey key = chain.chain_key;
  // From index 5 to counter 8, the keys of 5, 6 and 7 are kept and `key` stops at 8; the chain is
  // then left at 9.
  for (; key.index < counter; key = ratchet::NextChainKey(key)) {
    chain.message_keys.push_back(ratchet::DeriveMessageKeys(key));
  }
  if (chain.message_keys.size() > kMaxMessageKeys) {
    chain.message_keys.erase(
        chain.message_keys.begin(),
        chain.message_keys.begin() +
            static_cast<std::ptrdiff_t>(chain.message_keys.size() - kMaxMessageKeys));
  }
  const MessageKeys keys = ratchet::DeriveMessageKeys(key);
  chain.chain_key = ratchet::NextChainKey(key);
  return keys;
}

// Decrypts with one state, changing it as the ratchet moves; the caller keeps the change only if
// this succeeds.
Result<Bytes> DecryptWithState(SessionState& state, const SignalMessage& message) {
  if (message.version() != state.session_version) {
    return Fail(kErrInvalidMessage, "message of version {} for a session of version {}",
                message.version(), state.session_version);
  }
  TRY_ASSIGN(Chain* const chain, ReceiverChain(state, message.ratchet_key()));
  TRY_ASSIGN(const MessageKeys keys, TakeMessageKeys(*chain, message.counter()));
  // The sender's identity goes first, mirroring Encrypt, where the sender is the local side. The
  // MAC is checked before decryption, so altered ciphertext does not reach the cipher.
  if (!message.VerifyMac(keys.mac_key, *state.remote_identity_public,
                         *state.local_identity_public)) {
    return Fail(kErrInvalidMessage, "message MAC does not match");
  }
  Result<Bytes> plaintext = Aes256CbcDecrypt(keys.cipher_key, keys.iv, message.ciphertext());
  if (!plaintext) {
    return Fail(Error(kErrInvalidMessage, "message does not decrypt").CausedBy(plaintext.error()));
  }
  state.pending_pre_key.reset();
  return plaintext;
}

}  // namespace

Result<CiphertextMessage> SessionCipher::Encrypt(const Context& ctx, ByteView plaintext) {
  TRY_ASSIGN(SessionRecord record, store_.LoadSession(ctx, remote_));
  SessionState& state = record.state();
  if (!state.Usable()) return Fail(kErrNoSession, "no session with {}", remote_.String());

  Chain& chain = *state.sender_chain;
  const MessageKeys keys = ratchet::DeriveMessageKeys(chain.chain_key);
  TRY_ASSIGN(Bytes ciphertext, Aes256CbcEncrypt(keys.cipher_key, keys.iv, plaintext));
  SignalMessage message = SignalMessage::Create(
      keys.mac_key, chain.sender_ratchet_key, chain.chain_key.index, state.previous_counter,
      std::move(ciphertext), *state.local_identity_public, *state.remote_identity_public);

  CiphertextMessage result;
  if (const std::optional<PendingPreKey>& pending = state.pending_pre_key) {
    result.type = MessageType::kPreKey;
    result.serialized =
        PreKeySignalMessage::Create(state.local_registration_id, pending->pre_key_id,
                                    pending->signed_pre_key_id, pending->base_key,
                                    *state.local_identity_public, std::move(message))
            .serialized();
  } else {
    result.type = MessageType::kSignal;
    result.serialized = message.serialized();
  }
  // The chain moves on and is stored before the result is returned. If storing fails, the caller
  // gets no ciphertext, so no message goes out under a key that the next call would use again.
  chain.chain_key = ratchet::NextChainKey(chain.chain_key);
  TRY(store_.StoreSession(ctx, remote_, record));
  return result;
}

Result<Bytes> SessionCipher::Decrypt(const Context& ctx, const PreKeySignalMessage& message) {
  TRY_ASSIGN(const bool trusted, store_.IsTrustedIdentity(ctx, remote_, message.identity_key()));
  if (!trusted) {
    return Fail(kErrUntrustedIdentity, "the identity of {} is not the trusted one",
                remote_.String());
  }
  TRY_ASSIGN(SessionRecord record, store_.LoadSession(ctx, remote_));

  std::optional<std::uint32_t> used_pre_key;
  // A known base key means that an earlier message built the session, and its one-time pre-key may
  // be removed already, so loading it again would fail. The state may be archived by now;
  // DecryptWithRecord looks there too.
  if (!record.HasState(message.version(), message.base_key())) {
    TRY_ASSIGN(const std::optional<SignedPreKeyRecord> signed_pre_key,
               store_.LoadSignedPreKey(ctx, message.signed_pre_key_id()));
    if (!signed_pre_key) {
      return Fail(kErrInvalidKeyId, "no signed pre-key {}", message.signed_pre_key_id());
    }
    std::optional<KeyPair> one_time_pre_key;
    if (const std::optional<std::uint32_t> id = message.pre_key_id()) {
      TRY_ASSIGN(const std::optional<PreKeyRecord> pre_key, store_.LoadPreKey(ctx, *id));
      if (!pre_key) return Fail(kErrInvalidKeyId, "no pre-key {}", *id);
      one_time_pre_key = pre_key->key_pair;
      used_pre_key = id;
    }
    TRY_ASSIGN(const IdentityKeyPair identity, store_.GetIdentityKeyPair(ctx));
    TRY_ASSIGN(const std::uint32_t registration_id, store_.GetLocalRegistrationId(ctx));
    TRY_ASSIGN(SessionState state,
               ratchet::StartAsResponder({.our_identity = identity,
                                          .our_signed_pre_key = signed_pre_key->key_pair,
                                          .our_one_time_pre_key = one_time_pre_key,
                                          .their_identity = message.identity_key(),
                                          .their_base_key = message.base_key()}));
    state.local_registration_id = registration_id;
    state.remote_registration_id = message.registration_id();
    state.sender_base_key = message.base_key();
    record.Promote(std::move(state));
  }

  TRY_ASSIGN(Bytes plaintext, DecryptWithRecord(record, message.message()));
  TRY(store_.SaveIdentity(ctx, remote_, message.identity_key()));
  TRY(store_.StoreSession(ctx, remote_, record));
  // Removed last: were the key gone before the session is stored, a failed store would leave a
  // redelivered message with nothing to build the session from.
  if (used_pre_key) TRY(store_.RemovePreKey(ctx, *used_pre_key));
  return plaintext;
}

Result<Bytes> SessionCipher::Decrypt(const Context& ctx, const SignalMessage& message) {
  TRY_ASSIGN(SessionRecord record, store_.LoadSession(ctx, remote_));
  TRY_ASSIGN(Bytes plaintext, DecryptWithRecord(record, message));
  TRY(store_.StoreSession(ctx, remote_, record));
  return plaintext;
}

Result<Bytes> SessionCipher::DecryptWithRecord(SessionRecord& record,
                                               const SignalMessage& message) const {
  std::optional<Error> current_failure;
  if (record.state().Usable()) {
    // Works on a copy, since a failed attempt may already have stepped the ratchet or moved a
    // chain on.
    SessionState attempt = record.state();
    Result<Bytes> plaintext = DecryptWithState(attempt, message);
    if (plaintext) {
      record.state() = std::move(attempt);
      return plaintext;
    }
    // This error means that the state knows the chain and has passed the counter, so the archived
    // states are not tried.
    if (plaintext.error().Is(kErrOldCounter)) return plaintext;
    current_failure = plaintext.error();
  } else if (record.previous_states().empty()) {
    return Fail(kErrNoSession, "no session with {}", remote_.String());
  }

  std::vector<SessionState>& archived = record.previous_states();
  for (auto it = archived.begin(); it != archived.end(); ++it) {
    if (!it->Usable()) continue;
    SessionState attempt = *it;
    Result<Bytes> plaintext = DecryptWithState(attempt, message);
    if (plaintext) {
      // Erased before Promote, which inserts into the same vector and would invalidate the
      // iterator. With 40 archived, erasing leaves 39 and archiving the current state makes 40, so
      // none is dropped.
      archived.erase(it);
      record.Promote(std::move(attempt));
      return plaintext;
    }
    if (plaintext.error().Is(kErrOldCounter)) return plaintext;
  }
  const std::string what = fmt::format("no session with {} decrypts the message", remote_.String());
  if (!current_failure) return Fail(kErrInvalidMessage, "{}", what);
  return Fail(Error(kErrInvalidMessage, fmt::format("{}: {}", what, current_failure->text()))
                  .CausedBy(*current_failure));
}

}  // namespace ostrel::signal
