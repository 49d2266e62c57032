#pragma once

// The key derivations of the Double Ratchet, and the first state of a session on either side.

#include <optional>
#include <utility>

#include "base/error.h"
#include "tamsel/signal/keys.h"
#include "tamsel/signal/session_record.h"

namespace ostrel::signal::ratchet {

MessageKeys DeriveMessageKeys(const ChainKey& chain_key);
ChainKey NextChainKey(const ChainKey& chain_key);

// One step of the root chain: the new root key and the chain key for the two ratchet keys.
Result<std::pair<ByteArray<32>, ChainKey>> Step(const ByteArray<32>& root_key,
                                                const PublicKey& their_ratchet_key,
                                                const PrivateKey& our_ratchet_key);

// The side that starts the session, from the peer's published keys.
struct InitiatorKeys {
  IdentityKeyPair our_identity;
  KeyPair our_base_key;
  PublicKey their_identity;
  PublicKey their_signed_pre_key;
  std::optional<PublicKey> their_one_time_pre_key;
};

// The side that answers, from the first message it receives.
struct ResponderKeys {
  IdentityKeyPair our_identity;
  KeyPair our_signed_pre_key;
  std::optional<KeyPair> our_one_time_pre_key;
  PublicKey their_identity;
  PublicKey their_base_key;
};

// The states have their identities, root and chains; registration ids and the base key are the
// caller's to fill in.
Result<SessionState> StartAsInitiator(const InitiatorKeys& keys);
Result<SessionState> StartAsResponder(const ResponderKeys& keys);

}  // namespace ostrel::signal::ratchet
