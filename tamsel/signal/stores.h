#pragma once

// What the protocol keeps, through stores that the caller supplies. Every operation takes the
// caller's context first, so that a store can join the caller's transaction or cache. A store
// answers "not there" with an empty result, never with an error; an error abandons the
// encryption or decryption, and leaves every store as it was before it, as far as the library's
// own writes go: it writes only after a message has been authenticated and decrypted.

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/signal/address.h"
#include "tamsel/signal/keys.h"
#include "tamsel/signal/sender_key_record.h"
#include "tamsel/signal/session_record.h"

namespace ostrel::signal {

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;

  virtual Result<IdentityKeyPair> GetIdentityKeyPair(const Context& ctx) = 0;
  virtual Result<std::uint32_t> GetLocalRegistrationId(const Context& ctx) = 0;
  // Remembers the peer's identity, replacing any earlier one.
  virtual Result<void> SaveIdentity(const Context& ctx, const Address& address,
                                    const PublicKey& identity) = 0;
  // Whether the identity may be used for the address: none is known yet, or it is that one.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const Address& address,
                                         const PublicKey& identity) = 0;
};

struct PreKeyRecord {
  std::uint32_t id = 0;
  KeyPair key_pair;
};

struct SignedPreKeyRecord {
  std::uint32_t id = 0;
  KeyPair key_pair;
  ByteArray<64> signature{};
  std::int64_t timestamp = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;

  virtual Result<std::optional<PreKeyRecord>> LoadPreKey(const Context& ctx, std::uint32_t id) = 0;
  // Called once a message that used the one-time pre-key has been decrypted.
  virtual Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;

  virtual Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx,
                                                                     std::uint32_t id) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // A fresh record when none is kept.
  virtual Result<SessionRecord> LoadSession(const Context& ctx, const Address& address) = 0;
  virtual Result<void> StoreSession(const Context& ctx, const Address& address,
                                    const SessionRecord& record) = 0;
  virtual Result<bool> ContainsSession(const Context& ctx, const Address& address) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;

  // An empty record when none is kept.
  virtual Result<SenderKeyRecord> LoadSenderKey(const Context& ctx, const SenderKeyName& name) = 0;
  virtual Result<void> StoreSenderKey(const Context& ctx, const SenderKeyName& name,
                                      const SenderKeyRecord& record) = 0;
};

// All the stores of one device, as a session needs them.
class ProtocolStore : public IdentityKeyStore,
                      public PreKeyStore,
                      public SignedPreKeyStore,
                      public SessionStore {};

}  // namespace ostrel::signal
