/*
 * Runs the sender-key chains of group messages. A record holds several key states, newest first:
 * the builder puts announced or newly made states at the front, encryption uses the front one, and
 * decryption looks its state up by key id. Each message takes one key from a state's chain, and
 * the chain then moves on by a one-way step. Every operation loads the record, changes its own
 * copy and stores it last, so a failure on the way writes nothing.
 */
#include "tamsel/signal/group_cipher.h"

#include <algorithm>
#include <limits>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/session_record.h"

namespace ostrel::signal {
namespace {

// Gives "name:device in group", for error texts only.
std::string Describe(const SenderKeyName& name) {
  return fmt::format("{} in {}", name.sender.String(), name.group_id);
}

// Leaves the chain where it is; the caller must advance it, or the next message would get the same
// key and IV. The 48 derived bytes are split into 16 for the IV and 32 for the cipher key.
SenderMessageKey DeriveMessageKey(const SenderChainKey& chain) {
  static constexpr std::uint8_t kMessageKeySeed = 0x01;
  SenderMessageKey key{.iteration = chain.iteration,
                       .seed = HmacSha256(chain.chain_key, ByteView(&kMessageKeySeed, 1))};
  const Bytes derived = HkdfSha256(key.seed, {}, "WhisperGroup", 48);
  std::copy_n(derived.begin(), 16, key.iv.begin());
  std::copy_n(derived.begin() + 16, 32, key.cipher_key.begin());
  return key;
}

// Uses another seed byte than the message key does, so the two outputs differ and a message key
// does not give away the chain. HMAC cannot be run backwards, so keys before the current iteration
// are out of reach unless they were kept.
SenderChainKey NextChainKey(const SenderChainKey& chain) {
  static constexpr std::uint8_t kChainKeySeed = 0x02;
  return SenderChainKey{.iteration = chain.iteration + 1,
                        .chain_key = HmacSha256(chain.chain_key, ByteView(&kChainKeySeed, 1))};
}

// As for sessions: a kept key for a skipped message, else the chain moves on to `iteration`.
Result<SenderMessageKey> TakeMessageKey(SenderKeyState& state, std::uint32_t iteration) {
  SenderChainKey& chain = state.chain_key;
  // The chain's iteration is that of the next unused key, so a smaller number was either skipped,
  // with its key kept, or is spent.
  if (chain.iteration > iteration) {
    auto it = std::ranges::find(state.message_keys, iteration, &SenderMessageKey::iteration);
    // A key that was dropped by the trimming below ends here too, just like a repeat.
    if (it == state.message_keys.end()) {
      return Fail(kErrOldCounter, "group message {} of a chain at {} was received already",
                  iteration, chain.iteration);
    }
    // Copied before the erase, which invalidates the iterator. Erasing is what makes a kept key
    // work only once.
    const SenderMessageKey key = *it;
    state.message_keys.erase(it);
    return key;
  }
  // The subtraction cannot wrap, as the branch above took every smaller iteration. The check comes
  // before the loop to bound the derivations and kept keys one message can cause; a distance of
  // exactly kMaxForwardJump is still accepted.
  if (iteration - chain.iteration > kMaxForwardJump) {
    return Fail(kErrInvalidMessage, "group message {} is more than {} ahead of its chain at {}",
                iteration, kMaxForwardJump, chain.iteration);
  }
  // With the chain at 2 and message 5 arriving, keys 2, 3 and 4 are kept, key 5 is returned and
  // the chain ends at 6.
  for (; chain.iteration < iteration; chain = NextChainKey(chain)) {
    state.message_keys.push_back(DeriveMessageKey(chain));
  }
  // New keys are appended, so the front holds the ones kept longest, and those go first.
  if (state.message_keys.size() > kMaxMessageKeys) {
    state.message_keys.erase(
        state.message_keys.begin(),
        state.message_keys.begin() +
            static_cast<std::ptrdiff_t>(state.message_keys.size() - kMaxMessageKeys));
  }
  const SenderMessageKey key = DeriveMessageKey(chain);
  chain = NextChainKey(chain);
  return key;
}

}  // namespace

// The pointer leads into the record itself, so a write through it is part of what is stored later.
// It holds only until the states are next inserted or removed; null means the id is unknown.
SenderKeyState* SenderKeyRecord::Find(std::uint32_t key_id) {
  auto it = std::ranges::find(states, key_id, &SenderKeyState::key_id);
  return it == states.end() ? nullptr : &*it;
}

Result<void> GroupSessionBuilder::Process(const Context& ctx, const SenderKeyName& name,
                                          const SenderKeyDistributionMessage& message) {
  TRY_ASSIGN(SenderKeyRecord record, store_.LoadSenderKey(ctx, name));
  if (record.Find(message.key_id())) return {};
  record.states.insert(record.states.begin(),
                       SenderKeyState{.key_id = message.key_id(),
                                      .chain_key = {.iteration = message.iteration(),
                                                    .chain_key = message.chain_key()},
                                      .signing_key_public = message.signing_key()});
  // Cuts from the back, where the oldest states are. Messages under a dropped key id then fail
  // with kErrNoSenderKey.
  if (record.states.size() > kMaxSenderKeyStates) record.states.resize(kMaxSenderKeyStates);
  return store_.StoreSenderKey(ctx, name, record);
}

Result<SenderKeyDistributionMessage> GroupSessionBuilder::Create(const Context& ctx,
                                                                 const SenderKeyName& name) {
  TRY_ASSIGN(SenderKeyRecord record, store_.LoadSenderKey(ctx, name));
  // A state at the front without a private key came from an announcement and cannot sign, so a
  // fresh one is put before it.
  if (record.empty() || !record.states.front().signing_key_private) {
    const KeyPair signing = KeyPair::Generate();
    record.states.insert(
        record.states.begin(),
        SenderKeyState{.key_id = RandomBelow(std::numeric_limits<std::int32_t>::max()),
                       .chain_key = {.iteration = 0, .chain_key = RandomArray<32>()},
                       .signing_key_public = signing.public_key,
                       .signing_key_private = signing.private_key});
    if (record.states.size() > kMaxSenderKeyStates) record.states.resize(kMaxSenderKeyStates);
    TRY(store_.StoreSenderKey(ctx, name, record));
  }
  // Announces the chain at its present position, not its start: a member who joins after three
  // messages gets iteration 3 and cannot derive the keys of 0 to 2.
  const SenderKeyState& state = record.states.front();
  return SenderKeyDistributionMessage::Create(state.key_id, state.chain_key.iteration,
                                              state.chain_key.chain_key, state.signing_key_public);
}

Result<Bytes> GroupCipher::Encrypt(const Context& ctx, ByteView plaintext) {
  TRY_ASSIGN(SenderKeyRecord record, store_.LoadSenderKey(ctx, name_));
  if (record.empty()) return Fail(kErrNoSenderKey, "no sender key of {}", Describe(name_));
  SenderKeyState& state = record.states.front();
  if (!state.signing_key_private) {
    return Fail(kErrNoSenderKey, "the sender key of {} is not this device's own", Describe(name_));
  }
  const SenderMessageKey key = DeriveMessageKey(state.chain_key);
  TRY_ASSIGN(Bytes ciphertext, Aes256CbcEncrypt(key.cipher_key, key.iv, plaintext));
  SenderKeyMessage message = SenderKeyMessage::Create(
      state.key_id, key.iteration, std::move(ciphertext), *state.signing_key_private);
  // Advanced and stored before the message is handed out. If storing fails the caller gets no
  // ciphertext, so no two messages that left here share a key.
  state.chain_key = NextChainKey(state.chain_key);
  TRY(store_.StoreSenderKey(ctx, name_, record));
  return message.serialized();
}

Result<Bytes> GroupCipher::Decrypt(const Context& ctx, const SenderKeyMessage& message) {
  TRY_ASSIGN(SenderKeyRecord record, store_.LoadSenderKey(ctx, name_));
  if (record.empty()) return Fail(kErrNoSenderKey, "no sender key of {}", Describe(name_));
  SenderKeyState* const kept = record.Find(message.key_id());
  if (!kept) {
    return Fail(kErrNoSenderKey, "no sender key {} of {}", message.key_id(), Describe(name_));
  }
  // Checked before the chain is touched, so that a message not signed by the sender cannot make it
  // derive or use up keys.
  if (!message.VerifySignature(kept->signing_key_public)) {
    return Fail(kErrInvalidMessage, "signature of a group message from {} does not verify",
                Describe(name_));
  }
  // Taking a key changes the state even if decryption then fails, so it is done on a copy that
  // replaces the kept state only after success.
  SenderKeyState attempt = *kept;
  TRY_ASSIGN(const SenderMessageKey key, TakeMessageKey(attempt, message.iteration()));
  Result<Bytes> plaintext = Aes256CbcDecrypt(key.cipher_key, key.iv, message.ciphertext());
  if (!plaintext) {
    return Fail(Error(kErrInvalidMessage,
                      fmt::format("group message from {} does not decrypt", Describe(name_)))
                    .CausedBy(plaintext.error()));
  }
  *kept = std::move(attempt);
  // The spent key is recorded before the plaintext is released; if that fails, the caller gets the
  // error instead.
  TRY(store_.StoreSenderKey(ctx, name_, record));
  return plaintext;
}

}  // namespace ostrel::signal
