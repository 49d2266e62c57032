// App-state synchronisation: the sync keys, each patch name's version and hash, and the value MAC
// of every mutation index.

#include "base/json/writer.h"
#include "tamsel/store/sql/lists.h"
#include "tamsel/store/sql/sql_store.h"

namespace ostrel::tamsel::sqlstore {

Result<void> SQLStore::PutAppStateSyncKey(const Context& ctx, ByteView id,
                                          const AppStateSyncKey& key) {
  return pool_.Exec(
      ctx,
      "INSERT INTO tamsel_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (jid, key_id) DO UPDATE SET "
      "key_data = excluded.key_data, timestamp = excluded.timestamp, "
      "fingerprint = excluded.fingerprint "
      "WHERE excluded.timestamp > tamsel_app_state_sync_keys.timestamp",
      jid_, sql::Blob{id}, key.data, key.timestamp, key.fingerprint);
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Context& ctx,
                                                                    ByteView id) {
  TRY_ASSIGN(const auto row, (pool_.QueryRow<Bytes, std::int64_t, Bytes>(
                                 ctx,
                                 "SELECT key_data, timestamp, fingerprint "
                                 "FROM tamsel_app_state_sync_keys WHERE jid = ?1 AND key_id = ?2",
                                 jid_, sql::Blob{id})));
  if (!row) return std::nullopt;
  const auto& [data, timestamp, fingerprint] = *row;
  return AppStateSyncKey{.data = data, .fingerprint = fingerprint, .timestamp = timestamp};
}

Result<std::optional<Bytes>> SQLStore::GetLatestAppStateSyncKeyID(const Context& ctx) {
  return pool_.QueryRow<Bytes>(ctx,
                               "SELECT key_id FROM tamsel_app_state_sync_keys WHERE jid = ?1 "
                               "ORDER BY timestamp DESC LIMIT 1",
                               jid_);
}

Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Context& ctx) {
  TRY_ASSIGN(const auto rows, (pool_.Query<Bytes, std::int64_t, Bytes>(
                                  ctx,
                                  "SELECT key_data, timestamp, fingerprint "
                                  "FROM tamsel_app_state_sync_keys WHERE jid = ?1 "
                                  "ORDER BY timestamp DESC",
                                  jid_)));
  std::vector<AppStateSyncKey> keys;
  for (const auto& [data, timestamp, fingerprint] : rows) {
    if (data.empty()) continue;
    keys.push_back({.data = data, .fingerprint = fingerprint, .timestamp = timestamp});
  }
  return keys;
}

Result<void> SQLStore::DoAppStateTxn(const Context& ctx,
                                     const std::function<Result<void>(const Context&)>& fn) {
  return pool_.Transact(ctx, fn);
}

Result<void> SQLStore::PutAppStateVersion(const Context& ctx, const std::string& name,
                                          std::uint64_t version, const ByteArray<128>& hash) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_app_state_version (jid, name, version, hash) "
                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (jid, name) DO UPDATE SET "
                    "version = excluded.version, hash = excluded.hash",
                    jid_, name, static_cast<std::int64_t>(version), hash);
}

Result<AppStateVersion> SQLStore::GetAppStateVersion(const Context& ctx, const std::string& name) {
  TRY_ASSIGN(const auto row, (pool_.QueryRow<std::int64_t, Bytes>(
                                 ctx,
                                 "SELECT version, hash FROM tamsel_app_state_version "
                                 "WHERE jid = ?1 AND name = ?2",
                                 jid_, name)));
  if (!row) return AppStateVersion{};
  const auto& [version, hash] = *row;
  const std::optional<ByteArray<128>> full_hash = ToArray<128>(hash);
  if (!full_hash) return Fail(kErrInvalidLength);
  if (version == 0) {
    return Fail("invalid saved app state version 0 for name {} (hash {})", name, Hex(hash));
  }
  return AppStateVersion{.version = static_cast<std::uint64_t>(version), .hash = *full_hash};
}

Result<void> SQLStore::DeleteAppStateVersion(const Context& ctx, const std::string& name) {
  // Its mutation MACs go with it, by the foreign key.
  return pool_.Exec(ctx, "DELETE FROM tamsel_app_state_version WHERE jid = ?1 AND name = ?2", jid_,
                    name);
}

Result<void> SQLStore::PutAppStateMutationMACs(const Context& ctx, const std::string& name,
                                               std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  // All MACs in one statement, as a list of [index MAC, value MAC] in hexadecimal. Without a
  // conflict clause, an index MAC stored already for the version fails the whole call.
  json::Writer list;
  list.BeginArray();
  for (const AppStateMutationMAC& mac : macs) {
    list.BeginArray();
    list.String(Hex(mac.index_mac));
    list.String(Hex(mac.value_mac));
    list.EndArray();
  }
  list.EndArray();
  TRY_ASSIGN(const std::string entries, std::move(list).Finish());
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_app_state_mutation_macs "
                    "(jid, name, version, index_mac, value_mac) "
                    "SELECT ?1, ?2, ?3, unhex(value ->> 0), unhex(value ->> 1) FROM json_each(?4)",
                    jid_, name, static_cast<std::int64_t>(version), entries);
}

Result<void> SQLStore::DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                                  const std::vector<Bytes>& index_macs) {
  if (index_macs.empty()) return {};
  return pool_.Exec(ctx,
                    "DELETE FROM tamsel_app_state_mutation_macs WHERE jid = ?1 AND name = ?2 "
                    "AND index_mac IN (SELECT unhex(value) FROM json_each(?3))",
                    jid_, name, HexJsonList(index_macs));
}

Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(const Context& ctx,
                                                              const std::string& name,
                                                              ByteView index_mac) {
  return pool_.QueryRow<Bytes>(ctx,
                               "SELECT value_mac FROM tamsel_app_state_mutation_macs "
                               "WHERE jid = ?1 AND name = ?2 AND index_mac = ?3 "
                               "ORDER BY version DESC LIMIT 1",
                               jid_, name, sql::Blob{index_mac});
}

}  // namespace ostrel::tamsel::sqlstore
