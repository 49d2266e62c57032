#pragma once

// The device as the stores of the Signal protocol: its own keys from the record, the rest from
// its session-specific stores, with sessions and sender keys kept in their stored JSON form.
//
// Sending to many devices at once reads their sessions through a SessionCache: one query before
// encrypting, one transaction after it, instead of a round trip per device.

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "tamsel/signal/stores.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel {

// Sessions of several addresses, read at once and written back at once. Safe to share between
// the threads of one send.
class SessionCache {
 public:
  struct Prefetched;

  // Reads the sessions of `addresses` with one query. The result tells which had one stored. A
  // session that does not decode is logged and left out, so that loading it fails again later.
  static Result<Prefetched> Prefetch(const Context& ctx, Device& device,
                                     const std::vector<std::string>& addresses);

  // Writes every session changed since, in one transaction, and empties the cache; after that,
  // loads read the database again. On failure the changes stay, to be written by a later call.
  Result<void> Flush(const Context& ctx, Device& device);

  std::optional<signal::SessionRecord> Find(const std::string& address) const;
  void Put(const std::string& address, signal::SessionRecord record);

 private:
  struct Entry {
    bool dirty = false;
    signal::SessionRecord record;
  };

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

struct SessionCache::Prefetched {
  std::map<std::string, bool> found;
  std::shared_ptr<SessionCache> cache;
};

class DeviceSignalStore : public signal::ProtocolStore, public signal::SenderKeyStore {
 public:
  // `device` must outlive the store. Sessions go through `cache` when there is one.
  explicit DeviceSignalStore(Device& device, std::shared_ptr<SessionCache> cache = nullptr)
      : device_(device), cache_(std::move(cache)) {}

  Result<signal::IdentityKeyPair> GetIdentityKeyPair(const Context& ctx) override;
  Result<std::uint32_t> GetLocalRegistrationId(const Context& ctx) override;
  Result<void> SaveIdentity(const Context& ctx, const signal::Address& address,
                            const signal::PublicKey& identity) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const signal::Address& address,
                                 const signal::PublicKey& identity) override;

  Result<std::optional<signal::PreKeyRecord>> LoadPreKey(const Context& ctx,
                                                         std::uint32_t id) override;
  Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) override;
  // Only the device's one signed pre-key is known.
  Result<std::optional<signal::SignedPreKeyRecord>> LoadSignedPreKey(const Context& ctx,
                                                                     std::uint32_t id) override;

  Result<signal::SessionRecord> LoadSession(const Context& ctx,
                                            const signal::Address& address) override;
  Result<void> StoreSession(const Context& ctx, const signal::Address& address,
                            const signal::SessionRecord& record) override;
  Result<bool> ContainsSession(const Context& ctx, const signal::Address& address) override;

  Result<signal::SenderKeyRecord> LoadSenderKey(const Context& ctx,
                                                const signal::SenderKeyName& name) override;
  Result<void> StoreSenderKey(const Context& ctx, const signal::SenderKeyName& name,
                              const signal::SenderKeyRecord& record) override;

 private:
  Device& device_;
  std::shared_ptr<SessionCache> cache_;
};

}  // namespace ostrel::tamsel
