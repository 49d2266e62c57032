#pragma once

// The state of the sessions with one remote device. Stores keep it; the session builder and the
// session cipher read and change it. Its fields are those of the stored form, so that a record
// survives a round trip through a store unchanged.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "tamsel/signal/keys.h"

namespace ostrel::signal {

// How many of each kind a record keeps; the oldest go first.
inline constexpr std::size_t kMaxMessageKeys = 2000;   // skipped keys per chain
inline constexpr std::size_t kMaxReceiverChains = 5;   // per state
inline constexpr std::size_t kMaxArchivedStates = 40;  // per record
// How far ahead of its chain a message may be, in messages.
inline constexpr std::uint32_t kMaxForwardJump = 2000;

struct ChainKey {
  ByteArray<32> key{};
  std::uint32_t index = 0;
};

// The keys of one message of a chain.
struct MessageKeys {
  ByteArray<32> cipher_key{};
  ByteArray<32> mac_key{};
  ByteArray<16> iv{};
  std::uint32_t index = 0;
};

struct Chain {
  PublicKey sender_ratchet_key;
  // Only the own (sending) chain holds the private half.
  std::optional<PrivateKey> sender_ratchet_private;
  ChainKey chain_key;
  // Keys of messages that were skipped, oldest first, to decrypt them if they come late.
  std::vector<MessageKeys> message_keys;
};

// An older key exchange form that this library neither starts nor answers; kept only so that a
// stored record is written back as it was read.
struct PendingKeyExchange {
  std::uint32_t sequence = 0;
  Bytes local_base_key_public;
  Bytes local_base_key_private;
  Bytes local_ratchet_key_public;
  Bytes local_ratchet_key_private;
  Bytes local_identity_key_public;
  Bytes local_identity_key_private;
};

// What the initiator repeats in each message until the peer first answers.
struct PendingPreKey {
  std::optional<std::uint32_t> pre_key_id;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey base_key;
};

struct SessionState {
  std::optional<PublicKey> local_identity_public;
  std::uint32_t local_registration_id = 0;
  bool needs_refresh = false;
  std::optional<PendingKeyExchange> pending_key_exchange;
  std::optional<PendingPreKey> pending_pre_key;
  std::uint32_t previous_counter = 0;
  // Oldest first.
  std::vector<Chain> receiver_chains;
  std::optional<PublicKey> remote_identity_public;
  std::uint32_t remote_registration_id = 0;
  ByteArray<32> root_key{};
  std::optional<PublicKey> sender_base_key;
  std::optional<Chain> sender_chain;
  int session_version = 0;

  // Whether the state can encrypt and decrypt: it was made by a key exchange.
  bool Usable() const {
    return sender_chain.has_value() && local_identity_public && remote_identity_public;
  }
  Chain* FindReceiverChain(const PublicKey& ratchet_key);
};

class SessionRecord {
 public:
  // A fresh record: an empty state and no archived ones.
  SessionRecord() = default;
  // A stored record, which is not fresh even if its state is empty.
  SessionRecord(SessionState state, std::vector<SessionState> previous_states);

  bool fresh() const { return fresh_; }
  const SessionState& state() const { return state_; }
  SessionState& state() { return state_; }
  // Most recent first.
  const std::vector<SessionState>& previous_states() const { return previous_states_; }
  std::vector<SessionState>& previous_states() { return previous_states_; }

  // Whether the current or an archived state began with that base key.
  bool HasState(int version, const PublicKey& base_key) const;
  // Makes `state` the current one, archiving the current one if it is usable.
  void Promote(SessionState state);

 private:
  bool fresh_ = true;
  SessionState state_;
  std::vector<SessionState> previous_states_;
};

}  // namespace ostrel::signal
