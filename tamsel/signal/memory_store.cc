/*
 * Keeps the protocol state in ordered maps, with one mutex held for the length of each call that
 * touches them. Lookups that find nothing succeed with an empty optional or a blank record, and
 * writes replace whatever was under the same key. The mutex is not recursive, so code that holds
 * it must not call another locking method of the store; Key takes no lock and can be called under
 * it.
 */
#include "tamsel/signal/memory_store.h"

namespace ostrel::signal {

void MemoryStore::AddPreKey(const PreKeyRecord& record) {
  const std::lock_guard lock(mutex_);
  pre_keys_[record.id] = record;
}

void MemoryStore::AddSignedPreKey(const SignedPreKeyRecord& record) {
  const std::lock_guard lock(mutex_);
  signed_[record.id] = record;
}

bool MemoryStore::HasPreKey(std::uint32_t id) const {
  const std::lock_guard lock(mutex_);
  return pre_keys_.contains(id);
}

Result<IdentityKeyPair> MemoryStore::GetIdentityKeyPair(const Context&) { return identity_; }

Result<std::uint32_t> MemoryStore::GetLocalRegistrationId(const Context&) {
  return registration_id_;
}

Result<void> MemoryStore::SaveIdentity(const Context&, const Address& address,
                                       const PublicKey& identity) {
  const std::lock_guard lock(mutex_);
  identities_.insert_or_assign(address.String(), identity);
  return {};
}

Result<bool> MemoryStore::IsTrustedIdentity(const Context&, const Address& address,
                                            const PublicKey& identity) {
  const std::lock_guard lock(mutex_);
  auto it = identities_.find(address.String());
  // An address with no saved identity passes, so first contact is accepted; after SaveIdentity
  // only an equal key does. Saving a different key replaces the old one, which then fails here.
  return it == identities_.end() || it->second == identity;
}

Result<std::optional<PreKeyRecord>> MemoryStore::LoadPreKey(const Context&, std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  auto it = pre_keys_.find(id);
  if (it == pre_keys_.end()) return std::nullopt;
  return it->second;
}

Result<void> MemoryStore::RemovePreKey(const Context&, std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  // Erasing an id that is absent does nothing, so a second removal still succeeds.
  pre_keys_.erase(id);
  return {};
}

Result<std::optional<SignedPreKeyRecord>> MemoryStore::LoadSignedPreKey(const Context&,
                                                                        std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  auto it = signed_.find(id);
  if (it == signed_.end()) return std::nullopt;
  return it->second;
}

Result<SessionRecord> MemoryStore::LoadSession(const Context&, const Address& address) {
  const std::lock_guard lock(mutex_);
  auto it = sessions_.find(address.String());
  // The blank record is not put in the map: ContainsSession stays false until StoreSession is
  // called.
  if (it == sessions_.end()) return SessionRecord();
  return it->second;
}

Result<void> MemoryStore::StoreSession(const Context&, const Address& address,
                                       const SessionRecord& record) {
  const std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(address.String(), record);
  return {};
}

Result<bool> MemoryStore::ContainsSession(const Context&, const Address& address) {
  const std::lock_guard lock(mutex_);
  return sessions_.contains(address.String());
}

Result<SenderKeyRecord> MemoryStore::LoadSenderKey(const Context&, const SenderKeyName& name) {
  const std::lock_guard lock(mutex_);
  auto it = sender_keys_.find(Key(name));
  if (it == sender_keys_.end()) return SenderKeyRecord();
  return it->second;
}

Result<void> MemoryStore::StoreSenderKey(const Context&, const SenderKeyName& name,
                                         const SenderKeyRecord& record) {
  const std::lock_guard lock(mutex_);
  sender_keys_.insert_or_assign(Key(name), record);
  return {};
}

// Without the separator, group "ab" with sender "c" and group "a" with sender "bc" would share one
// entry. It is appended as a char, since the string literal "\0" would add nothing.
std::string MemoryStore::Key(const SenderKeyName& name) {
  // A group id holds no NUL, so the pair is told apart from any other.
  return name.group_id + '\0' + name.sender.String();
}

}  // namespace ostrel::signal
