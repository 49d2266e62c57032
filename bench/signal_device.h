#pragma once

// A Signal device in memory with a signed pre-key, for benchmarks that start sessions with our
// protocol code: its bundle is what a peer builds a session from.

#include <cstdint>

#include "base/bytes.h"
#include "tamsel/signal/keys.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"

namespace ostrel::bench {

struct SignalDevice {
  explicit SignalDevice(std::uint32_t registration_id)
      : store(signal::KeyPair::Generate(), registration_id) {
    const signal::KeyPair identity = *store.GetIdentityKeyPair({});
    signed_pre_key = {.id = 1, .key_pair = signal::KeyPair::Generate()};
    signed_pre_key.signature =
        signal::Sign(identity.private_key, signed_pre_key.key_pair.public_key.Serialize());
    store.AddSignedPreKey(signed_pre_key);
  }

  signal::PreKeyBundle Bundle() {
    return {.registration_id = *store.GetLocalRegistrationId({}),
            .device_id = 1,
            .signed_pre_key_id = 1,
            .signed_pre_key = signed_pre_key.key_pair.public_key,
            .signed_pre_key_signature = ToBytes(signed_pre_key.signature),
            .identity_key = store.GetIdentityKeyPair({})->public_key};
  }

  signal::MemoryStore store;
  signal::SignedPreKeyRecord signed_pre_key;
};

}  // namespace ostrel::bench
