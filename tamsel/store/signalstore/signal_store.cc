#include "tamsel/store/signalstore/signal_store.h"

#include <mutex>

#include "tamsel/signal/record_json.h"

namespace ostrel::tamsel {

Result<SessionCache::Prefetched> SessionCache::Prefetch(const Context& ctx, Device& device,
                                                        const std::vector<std::string>& addresses) {
  Prefetched prefetched{.cache = std::make_shared<SessionCache>()};
  if (addresses.empty()) return prefetched;
  TRY_ASSIGN_PREFIX(const auto stored, device.Sessions()->GetManySessions(ctx, addresses),
                    "failed to prefetch sessions");
  for (const auto& [address, bytes] : stored) {
    signal::SessionRecord record;
    if (bytes) {
      Result<signal::SessionRecord> decoded = signal::DecodeSessionRecord(*bytes);
      if (!decoded) {
        device.log.Error("Failed to deserialize session",
                         {{"address", address}, {"error", decoded.error()}});
        continue;
      }
      record = *std::move(decoded);
    }
    prefetched.found[address] = bytes.has_value();
    prefetched.cache->entries_[address] = Entry{.record = std::move(record)};
  }
  return prefetched;
}

Result<void> SessionCache::Flush(const Context& ctx, Device& device) {
  const std::unique_lock lock(mutex_);
  std::map<std::string, Bytes> dirty;
  for (const auto& [address, entry] : entries_) {
    if (entry.dirty) dirty[address] = ToBytes(signal::EncodeSessionRecord(entry.record));
  }
  if (!dirty.empty()) {
    TRY_PREFIX(device.Sessions()->PutManySessions(ctx, dirty), "failed to store cached sessions");
  }
  entries_.clear();
  return {};
}

std::optional<signal::SessionRecord> SessionCache::Find(const std::string& address) const {
  const std::shared_lock lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

void SessionCache::Put(const std::string& address, signal::SessionRecord record) {
  const std::unique_lock lock(mutex_);
  entries_[address] = Entry{.dirty = true, .record = std::move(record)};
}

Result<signal::IdentityKeyPair> DeviceSignalStore::GetIdentityKeyPair(const Context&) {
  return signal::KeyPair{.public_key = signal::PublicKey(device_.identity_key.pub),
                         .private_key = device_.identity_key.priv};
}

Result<std::uint32_t> DeviceSignalStore::GetLocalRegistrationId(const Context&) {
  return device_.registration_id;
}

Result<void> DeviceSignalStore::SaveIdentity(const Context& ctx, const signal::Address& address,
                                             const signal::PublicKey& identity) {
  const std::string name = address.String();
  TRY_PREFIX(device_.Identities()->PutIdentity(ctx, name, identity.bytes()),
             "failed to save identity of {}", name);
  return {};
}

Result<bool> DeviceSignalStore::IsTrustedIdentity(const Context& ctx,
                                                  const signal::Address& address,
                                                  const signal::PublicKey& identity) {
  const std::string name = address.String();
  TRY_ASSIGN_PREFIX(const bool trusted,
                    device_.Identities()->IsTrustedIdentity(ctx, name, identity.bytes()),
                    "failed to check if {}'s identity is trusted", name);
  return trusted;
}

Result<std::optional<signal::PreKeyRecord>> DeviceSignalStore::LoadPreKey(const Context& ctx,
                                                                          std::uint32_t id) {
  TRY_ASSIGN_PREFIX(const std::optional<PreKey> key, device_.PreKeys()->GetPreKey(ctx, id),
                    "failed to load prekey {}", id);
  if (!key) return std::nullopt;
  return signal::PreKeyRecord{.id = id, .key_pair = signal::KeyPair::FromPrivate(key->pair.priv)};
}

Result<void> DeviceSignalStore::RemovePreKey(const Context& ctx, std::uint32_t id) {
  TRY_PREFIX(device_.PreKeys()->RemovePreKey(ctx, id), "failed to remove prekey {}", id);
  return {};
}

Result<std::optional<signal::SignedPreKeyRecord>> DeviceSignalStore::LoadSignedPreKey(
    const Context&, std::uint32_t id) {
  const PreKey& key = device_.signed_pre_key;
  if (id != key.key_id || !key.signature) return std::nullopt;
  return signal::SignedPreKeyRecord{.id = id,
                                    .key_pair = signal::KeyPair::FromPrivate(key.pair.priv),
                                    .signature = *key.signature,
                                    .timestamp = 0};
}

Result<signal::SessionRecord> DeviceSignalStore::LoadSession(const Context& ctx,
                                                             const signal::Address& address) {
  const std::string name = address.String();
  if (cache_) {
    if (std::optional<signal::SessionRecord> cached = cache_->Find(name)) return *cached;
  }
  TRY_ASSIGN_PREFIX(const std::optional<Bytes> stored, device_.Sessions()->GetSession(ctx, name),
                    "failed to load session with {}", name);
  if (!stored) return signal::SessionRecord();
  TRY_ASSIGN_PREFIX(signal::SessionRecord record, signal::DecodeSessionRecord(*stored),
                    "failed to deserialize session with {}", name);
  return record;
}

Result<void> DeviceSignalStore::StoreSession(const Context& ctx, const signal::Address& address,
                                             const signal::SessionRecord& record) {
  const std::string name = address.String();
  if (cache_) {
    cache_->Put(name, record);
    return {};
  }
  TRY_PREFIX(device_.Sessions()->PutSession(ctx, name, signal::EncodeSessionRecord(record)),
             "failed to store session with {}", name);
  return {};
}

Result<bool> DeviceSignalStore::ContainsSession(const Context& ctx,
                                                const signal::Address& address) {
  const std::string name = address.String();
  TRY_ASSIGN_PREFIX(const bool has, device_.Sessions()->HasSession(ctx, name),
                    "failed to check if store has session for {}", name);
  return has;
}

Result<signal::SenderKeyRecord> DeviceSignalStore::LoadSenderKey(
    const Context& ctx, const signal::SenderKeyName& name) {
  const std::string sender = name.sender.String();
  TRY_ASSIGN_PREFIX(const std::optional<Bytes> stored,
                    device_.SenderKeys()->GetSenderKey(ctx, name.group_id, sender),
                    "failed to load sender key from {} for {}", sender, name.group_id);
  if (!stored) return signal::SenderKeyRecord();
  TRY_ASSIGN_PREFIX(signal::SenderKeyRecord record, signal::DecodeSenderKeyRecord(*stored),
                    "failed to deserialize sender key from {} for {}", sender, name.group_id);
  return record;
}

Result<void> DeviceSignalStore::StoreSenderKey(const Context& ctx,
                                               const signal::SenderKeyName& name,
                                               const signal::SenderKeyRecord& record) {
  const std::string sender = name.sender.String();
  TRY_PREFIX(device_.SenderKeys()->PutSenderKey(ctx, name.group_id, sender,
                                                signal::EncodeSenderKeyRecord(record)),
             "failed to store sender key from {} for {}", sender, name.group_id);
  return {};
}

}  // namespace ostrel::tamsel
