/*
 * Declares one object that satisfies both store interfaces. Protocol code reaches it through the
 * overrides, while the Add and Has methods, which take no Context, let the owner fill in pre-keys
 * and see whether one is left. Identity and registration id are fixed at construction; all else
 * sits in maps behind one mutex.
 */
#pragma once

// Stores that keep everything in memory, for a device that need not outlive its process: tests,
// benchmarks and tools. Safe from any thread.

#include <map>
#include <mutex>
#include <string>

#include "tamsel/signal/stores.h"

namespace ostrel::signal {

// The lock covers single calls only: a caller that loads a record, changes it and stores it again
// must keep others from doing the same for that address or name meanwhile, or the later store
// wins.
class MemoryStore : public ProtocolStore, public SenderKeyStore {
 public:
  MemoryStore(IdentityKeyPair identity, std::uint32_t registration_id)
      : identity_(identity), registration_id_(registration_id) {}

  void AddPreKey(const PreKeyRecord& record);
  void AddSignedPreKey(const SignedPreKeyRecord& record);
  bool HasPreKey(std::uint32_t id) const;

  Result<IdentityKeyPair> GetIdentityKeyPair(const Context& ctx) override;
  Result<std::uint32_t> GetLocalRegistrationId(const Context& ctx) override;
  Result<void> SaveIdentity(const Context& ctx, const Address& address,
                            const PublicKey& identity) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const Address& address,
                                 const PublicKey& identity) override;

  Result<std::optional<PreKeyRecord>> LoadPreKey(const Context& ctx, std::uint32_t id) override;
  Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) override;
  Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx,
                                                             std::uint32_t id) override;

  Result<SessionRecord> LoadSession(const Context& ctx, const Address& address) override;
  Result<void> StoreSession(const Context& ctx, const Address& address,
                            const SessionRecord& record) override;
  Result<bool> ContainsSession(const Context& ctx, const Address& address) override;

  Result<SenderKeyRecord> LoadSenderKey(const Context& ctx, const SenderKeyName& name) override;
  Result<void> StoreSenderKey(const Context& ctx, const SenderKeyName& name,
                              const SenderKeyRecord& record) override;

 private:
  static std::string Key(const SenderKeyName& name);

  // Const after construction, which is why the getters of these two take no lock.
  const IdentityKeyPair identity_;
  const std::uint32_t registration_id_;
  // Mutable so that HasPreKey, a const method, can lock it.
  mutable std::mutex mutex_;
  // Keyed by Address::String(), as sessions_ is, so addresses with the same text share an entry.
  std::map<std::string, PublicKey> identities_;         // guarded by mutex_
  std::map<std::uint32_t, PreKeyRecord> pre_keys_;      // guarded by mutex_
  std::map<std::uint32_t, SignedPreKeyRecord> signed_;  // guarded by mutex_
  std::map<std::string, SessionRecord> sessions_;       // guarded by mutex_
  std::map<std::string, SenderKeyRecord> sender_keys_;  // guarded by mutex_
};

}  // namespace ostrel::signal
