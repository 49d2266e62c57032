/*
 * Looks up the sync keys that decoding needs. One method returns a key's expanded form through the
 * cache; the other asks the store itself which key ids of a list are lacking, so it neither fills
 * the cache nor depends on what is in it.
 */
#include "tamsel/appstate/processor.h"

#include <set>

namespace ostrel::tamsel::appstate {

Processor::Processor(std::shared_ptr<Device> device, Logger log, const Clock& clock)
    : device_(std::move(device)), log_(std::move(log)), clock_(clock) {}

Result<ExpandedAppStateKeys> Processor::GetAppStateKey(const Context& ctx, ByteView key_id) {
  Bytes cache_key = ToBytes(key_id);
  // Held across the lookup, so that each key is read and expanded once.
  const std::lock_guard lock(key_cache_mutex_);
  if (const auto cached = key_cache_.find(cache_key); cached != key_cache_.end()) {
    return cached->second;
  }
  TRY_ASSIGN(const std::optional<AppStateSyncKey> key,
             device_->AppStateKeys()->GetAppStateSyncKey(ctx, key_id));
  // Leaves before the emplace, so a key that arrives later is found by the next call.
  if (!key) return Fail(kErrKeyNotFound);
  const ExpandedAppStateKeys keys = ExpandAppStateKeys(key->data);
  key_cache_.emplace(std::move(cache_key), keys);
  return keys;
}

std::vector<Bytes> Processor::GetMissingKeyIDs(const Context& ctx, const PatchList& list) {
  std::set<Bytes> checked;
  std::vector<Bytes> missing;
  const std::shared_ptr<AppStateSyncKeyStore> store = device_->AppStateKeys();
  const auto check = [&](const WAServerSync::KeyId& key_id) {
    if (!key_id.has_id()) return;
    Bytes id = ToBytes(key_id.id());
    // Marked before the store is asked, so a repeated id costs one lookup even if that lookup
    // fails.
    if (!checked.insert(id).second) return;
    const auto key = store->GetAppStateSyncKey(ctx, id);
    if (!key) {
      log_.Warnf("Error fetching key {} while checking if it's missing: {}", UpperHex(id),
                 key.error());
    } else if (!*key) {
      missing.push_back(std::move(id));
    }
  };
  // The snapshot goes first, which puts its missing ids ahead of those of the patches.
  if (list.snapshot) {
    if (list.snapshot->has_keyid()) check(list.snapshot->keyid());
    for (const auto& record : list.snapshot->records()) {
      if (record.has_keyid()) check(record.keyid());
    }
  }
  for (const auto& patch : list.patches) {
    if (patch.has_keyid()) check(patch.keyid());
  }
  return missing;
}

}  // namespace ostrel::tamsel::appstate
