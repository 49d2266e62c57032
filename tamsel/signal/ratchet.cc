/*
 * Derives session keys with HKDF and HMAC over SHA-256 and builds the first SessionState of either
 * side. Both start functions pass their agreements through MasterSecret to DeriveFirstKeys and so
 * reach the same root key and first chain. The initiator receives on that chain and runs Step once
 * for a sending chain of its own, while the responder sends on it. A failed agreement returns an
 * error before any state is built.
 */
#include "tamsel/signal/ratchet.h"

#include <algorithm>

#include "base/digest.h"
#include "tamsel/signal/messages.h"

namespace ostrel::signal::ratchet {
namespace {

// The source must hold at least offset + N bytes, which is not checked here. Callers request from
// HKDF exactly what they cut up: 64 is 32 + 32, and 80 is 32 + 32 + 16.
template <std::size_t N>
ByteArray<N> Slice(const Bytes& bytes, std::size_t offset) {
  ByteArray<N> slice;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, slice.begin());
  return slice;
}

// The root key and first chain key of a session, from the concatenated agreements.
std::pair<ByteArray<32>, ChainKey> DeriveFirstKeys(const Bytes& secret) {
  const Bytes derived = HkdfSha256(secret, {}, "WhisperText", 64);
  return {Slice<32>(derived, 0), ChainKey{.key = Slice<32>(derived, 32), .index = 0}};
}

// Holds references, so the keys must outlive it; here they belong to the argument of the start
// function that is running.
struct Agreement {
  const PublicKey& public_key;
  const PrivateKey& private_key;
};

// 32 bytes of FF and then the agreements, in order; the optional one-time agreement last.
Result<Bytes> MasterSecret(std::initializer_list<Agreement> agreements,
                           std::optional<Agreement> one_time) {
  Bytes secret(32, 0xFF);
  for (const Agreement& agreement : agreements) {
    TRY_ASSIGN(const ByteArray<32> shared, Agree(agreement.public_key, agreement.private_key));
    Append(secret, shared);
  }
  // A missing one-time agreement is left out, not filled with zeros: the secret is 128 bytes
  // without it and 160 with it. Both sides must therefore agree on whether one was used.
  if (one_time) {
    TRY_ASSIGN(const ByteArray<32> shared, Agree(one_time->public_key, one_time->private_key));
    Append(secret, shared);
  }
  return secret;
}

}  // namespace

// Leaves the chain where it is; the caller moves on with NextChainKey. The two use different HMAC
// inputs, 0x01 and 0x02, so a message's keys do not reveal the next chain key.
MessageKeys DeriveMessageKeys(const ChainKey& chain_key) {
  static constexpr std::uint8_t kMessageKeySeed = 0x01;
  const ByteArray<32> seed = HmacSha256(chain_key.key, ByteView(&kMessageKeySeed, 1));
  const Bytes derived = HkdfSha256(seed, {}, "WhisperMessageKeys", 80);
  return MessageKeys{.cipher_key = Slice<32>(derived, 0),
                     .mac_key = Slice<32>(derived, 32),
                     .iv = Slice<16>(derived, 64),
                     .index = chain_key.index};
}

ChainKey NextChainKey(const ChainKey& chain_key) {
  static constexpr std::uint8_t kChainKeySeed = 0x02;
  return ChainKey{.key = HmacSha256(chain_key.key, ByteView(&kChainKeySeed, 1)),
                  .index = chain_key.index + 1};
}

Result<std::pair<ByteArray<32>, ChainKey>> Step(const ByteArray<32>& root_key,
                                                const PublicKey& their_ratchet_key,
                                                const PrivateKey& our_ratchet_key) {
  TRY_ASSIGN(const ByteArray<32> shared, Agree(their_ratchet_key, our_ratchet_key));
  // The old root key is the salt, so the new keys depend on the earlier agreements as well as on
  // this one.
  const Bytes derived = HkdfSha256(shared, root_key, "WhisperRatchet", 64);
  return std::pair{Slice<32>(derived, 0), ChainKey{.key = Slice<32>(derived, 32), .index = 0}};
}

Result<SessionState> StartAsInitiator(const InitiatorKeys& keys) {
  std::optional<Agreement> one_time;
  if (keys.their_one_time_pre_key) {
    one_time.emplace(*keys.their_one_time_pre_key, keys.our_base_key.private_key);
  }
  // The order must match the list in StartAsResponder: entry by entry, each side pairs its private
  // key with the other's public key and gets the same 32 bytes. Swapping two entries on one side
  // would give the sides different secrets.
  TRY_ASSIGN(const Bytes secret,
             MasterSecret({{keys.their_signed_pre_key, keys.our_identity.private_key},
                           {keys.their_identity, keys.our_base_key.private_key},
                           {keys.their_signed_pre_key, keys.our_base_key.private_key}},
                          one_time));
  const auto [root_key, receiving_chain] = DeriveFirstKeys(secret);

  // The responder's signed pre-key is its first ratchet key; the initiator steps past it at once
  // so that its first message already has a chain of its own.
  const KeyPair sending_ratchet = KeyPair::Generate();
  TRY_ASSIGN(const auto step,
             Step(root_key, keys.their_signed_pre_key, sending_ratchet.private_key));

  SessionState state;
  state.session_version = kProtocolVersion;
  state.local_identity_public = keys.our_identity.public_key;
  state.remote_identity_public = keys.their_identity;
  state.receiver_chains.push_back(
      Chain{.sender_ratchet_key = keys.their_signed_pre_key, .chain_key = receiving_chain});
  state.sender_chain = Chain{.sender_ratchet_key = sending_ratchet.public_key,
                             .sender_ratchet_private = sending_ratchet.private_key,
                             .chain_key = step.second};
  // The root key after the step, not the one from DeriveFirstKeys. The responder gets the same one
  // by calling Step with this side's new ratchet public key and its own signed pre-key.
  state.root_key = step.first;
  return state;
}

Result<SessionState> StartAsResponder(const ResponderKeys& keys) {
  std::optional<Agreement> one_time;
  if (keys.our_one_time_pre_key) {
    one_time.emplace(keys.their_base_key, keys.our_one_time_pre_key->private_key);
  }
  TRY_ASSIGN(const Bytes secret,
             MasterSecret({{keys.their_identity, keys.our_signed_pre_key.private_key},
                           {keys.their_base_key, keys.our_identity.private_key},
                           {keys.their_base_key, keys.our_signed_pre_key.private_key}},
                          one_time));
  const auto [root_key, sending_chain] = DeriveFirstKeys(secret);

  SessionState state;
  state.session_version = kProtocolVersion;
  state.local_identity_public = keys.our_identity.public_key;
  state.remote_identity_public = keys.their_identity;
  // This chain is the one the initiator filed under the signed pre-key as its receiver chain.
  // There is no receiver chain yet, because the initiator's ratchet key is not among
  // ResponderKeys.
  state.sender_chain = Chain{.sender_ratchet_key = keys.our_signed_pre_key.public_key,
                             .sender_ratchet_private = keys.our_signed_pre_key.private_key,
                             .chain_key = sending_chain};
  state.root_key = root_key;
  return state;
}

}  // namespace ostrel::signal::ratchet
