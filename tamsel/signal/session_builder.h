#pragma once

// Starts a session with a remote device from the keys it published.

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/signal/address.h"
#include "tamsel/signal/keys.h"
#include "tamsel/signal/stores.h"

namespace ostrel::signal {

// A device's published keys, as the service hands them out.
struct PreKeyBundle {
  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 0;
  // A one-time pre-key, where one was left; both or neither are set.
  std::optional<std::uint32_t> pre_key_id;
  std::optional<PublicKey> pre_key;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey signed_pre_key;
  Bytes signed_pre_key_signature;
  PublicKey identity_key;
};

class SessionBuilder {
 public:
  // `store` must outlive the builder.
  SessionBuilder(ProtocolStore& store, Address remote)
      : store_(store), remote_(std::move(remote)) {}

  // Makes a new session the current one, archiving any earlier one, and trusts the bundle's
  // identity. Its messages are pre-key messages until the peer first answers.
  //
  // Fails with kErrUntrustedIdentity when another identity is trusted for the address, and with
  // kErrInvalidKey when the signed pre-key's signature does not verify; nothing is stored then.
  Result<void> Process(const Context& ctx, const PreKeyBundle& bundle);

 private:
  ProtocolStore& store_;
  Address remote_;
};

}  // namespace ostrel::signal
