// What the Signal protocol keeps: identities, sessions, pre-keys and sender keys.

#include "tamsel/store/sql/lists.h"
#include "tamsel/store/sql/sql_store.h"

namespace ostrel::tamsel::sqlstore {
namespace {

// The address text of every device of a user starts with the user's address name and ":". The
// prefix is compared exactly, since names from outside may hold LIKE's wildcards.
std::string DevicesOf(std::string_view name) { return fmt::format("{}:", name); }

}  // namespace

// --- Identities ----------------------------------------------------------------------------------

Result<void> SQLStore::PutIdentity(const Context& ctx, const std::string& address,
                                   const ByteArray<32>& key) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_identity_keys (our_jid, their_id, identity) "
                    "VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity = excluded.identity",
                    jid_, address, key);
}

Result<void> SQLStore::DeleteAllIdentities(const Context& ctx, const std::string& phone) {
  return pool_.Exec(ctx,
                    "DELETE FROM tamsel_identity_keys "
                    "WHERE our_jid = ?1 AND substr(their_id, 1, length(?2)) = ?2",
                    jid_, DevicesOf(phone));
}

Result<void> SQLStore::DeleteIdentity(const Context& ctx, const std::string& address) {
  return pool_.Exec(ctx, "DELETE FROM tamsel_identity_keys WHERE our_jid = ?1 AND their_id = ?2",
                    jid_, address);
}

Result<bool> SQLStore::IsTrustedIdentity(const Context& ctx, const std::string& address,
                                         const ByteArray<32>& key) {
  TRY_ASSIGN(
      const std::optional<Bytes> stored,
      pool_.QueryRow<Bytes>(
          ctx, "SELECT identity FROM tamsel_identity_keys WHERE our_jid = ?1 AND their_id = ?2",
          jid_, address));
  if (!stored) return true;  // Trusted on first use.
  if (stored->size() != 32) return Fail(kErrInvalidLength);
  return Equal(*stored, key);
}

// --- Sessions ------------------------------------------------------------------------------------

Result<std::optional<Bytes>> SQLStore::GetSession(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(const auto row,
             pool_.QueryRow<std::optional<Bytes>>(ctx,
                                                  "SELECT session FROM tamsel_sessions "
                                                  "WHERE our_jid = ?1 AND their_id = ?2",
                                                  jid_, address));
  if (!row) return std::nullopt;
  return *row;
}

Result<bool> SQLStore::HasSession(const Context& ctx, const std::string& address) {
  TRY_ASSIGN(const auto row, pool_.QueryRow<bool>(ctx,
                                                  "SELECT true FROM tamsel_sessions "
                                                  "WHERE our_jid = ?1 AND their_id = ?2",
                                                  jid_, address));
  return row.has_value();
}

Result<std::map<std::string, std::optional<Bytes>>> SQLStore::GetManySessions(
    const Context& ctx, const std::vector<std::string>& addresses) {
  std::map<std::string, std::optional<Bytes>> sessions;
  if (addresses.empty()) return sessions;
  for (const std::string& address : addresses) sessions[address];
  TRY_ASSIGN(const auto rows,
             (pool_.Query<std::string, std::optional<Bytes>>(
                 ctx,
                 "SELECT their_id, session FROM tamsel_sessions "
                 "WHERE our_jid = ?1 AND their_id IN (SELECT value FROM json_each(?2))",
                 jid_, JsonList(addresses))));
  for (const auto& [address, session] : rows) sessions[address] = session;
  return sessions;
}

Result<void> SQLStore::PutSession(const Context& ctx, const std::string& address,
                                  ByteView session) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session = excluded.session",
                    jid_, address, sql::Blob{session});
}

Result<void> SQLStore::PutManySessions(const Context& ctx,
                                       const std::map<std::string, Bytes>& sessions) {
  if (sessions.empty()) return {};
  return pool_.Transact(ctx, [&](const Context& tx) -> Result<void> {
    for (const auto& [address, session] : sessions) TRY(PutSession(tx, address, session));
    return {};
  });
}

Result<void> SQLStore::DeleteAllSessions(const Context& ctx, const std::string& phone) {
  return pool_.Exec(ctx,
                    "DELETE FROM tamsel_sessions "
                    "WHERE our_jid = ?1 AND substr(their_id, 1, length(?2)) = ?2",
                    jid_, DevicesOf(phone));
}

Result<void> SQLStore::DeleteSession(const Context& ctx, const std::string& address) {
  return pool_.Exec(ctx, "DELETE FROM tamsel_sessions WHERE our_jid = ?1 AND their_id = ?2", jid_,
                    address);
}

Result<void> SQLStore::MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) {
  const std::string pn_name = pn.SignalAddressUser();
  const std::string lid_name = lid.SignalAddressUser();
  const std::lock_guard lock(migration_mutex_);
  if (migrated_.contains(pn_name)) return {};

  // Each table's rows of the phone-number user's devices move to the same devices of the LID: the
  // exact prefix is replaced, and what the LID had already is overwritten.
  struct Move {
    std::string_view table;
    std::string_view key;      // the address column
    std::string_view columns;  // the others that move
    std::string_view value;    // the one that a row already there takes
    std::string_view conflict;
    std::string_view what;
  };
  static constexpr Move kMoves[] = {
      {"tamsel_sessions", "their_id", "session", "session", "our_jid, their_id", "sessions"},
      {"tamsel_identity_keys", "their_id", "identity", "identity", "our_jid, their_id",
       "identity keys"},
      {"tamsel_sender_keys", "sender_id", "chat_id, sender_key", "sender_key",
       "our_jid, chat_id, sender_id", "sender keys"},
  };
  std::int64_t counts[std::size(kMoves)] = {};
  TRY(pool_.Transact(ctx, [&](const Context& tx) -> Result<void> {
    for (std::size_t i = 0; i < std::size(kMoves); ++i) {
      const Move& move = kMoves[i];
      TRY_ASSIGN_PREFIX(
          counts[i],
          pool_.ExecCount(
              tx,
              fmt::format("INSERT INTO {table} (our_jid, {key}, {columns}) "
                          "SELECT our_jid, ?3 || substr({key}, length(?2) + 1), {columns} "
                          "FROM {table} WHERE our_jid = ?1 AND substr({key}, 1, length(?2)) = ?2 "
                          "ON CONFLICT ({conflict}) DO UPDATE SET {value} = excluded.{value}",
                          fmt::arg("table", move.table), fmt::arg("key", move.key),
                          fmt::arg("columns", move.columns), fmt::arg("conflict", move.conflict),
                          fmt::arg("value", move.value)),
              jid_, DevicesOf(pn_name), DevicesOf(lid_name)),
          "failed to migrate {}", move.what);
      TRY_PREFIX(pool_.Exec(tx,
                            fmt::format("DELETE FROM {} WHERE our_jid = ?1 "
                                        "AND substr({}, 1, length(?2)) = ?2",
                                        move.table, move.key),
                            jid_, DevicesOf(pn_name)),
                 "failed to delete extra {}", move.what);
    }
    return {};
  }));
  migrated_.insert(pn_name);
  if (counts[0] > 0 || counts[1] > 0 || counts[2] > 0) {
    log_.Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", counts[0],
               counts[1], counts[2], pn_name, lid_name);
  } else {
    log_.Debugf("No sessions or sender keys found to migrate from {} to {}", pn_name, lid_name);
  }
  return {};
}

// --- Pre-keys ------------------------------------------------------------------------------------

Result<std::uint32_t> SQLStore::NextPreKeyID(const Context& ctx) {
  TRY_ASSIGN_PREFIX(const auto highest,
                    pool_.QueryRow<std::optional<std::int64_t>>(
                        ctx, "SELECT MAX(key_id) FROM tamsel_pre_keys WHERE jid = ?1", jid_),
                    "failed to query next prekey ID");
  if (!highest || !*highest) return 1;
  return static_cast<std::uint32_t>(**highest + 1);
}

Result<PreKey> SQLStore::GeneratePreKey(const Context& ctx, std::uint32_t id, bool uploaded) {
  PreKey key{.pair = NewKeyPair(), .key_id = id};
  TRY(pool_.Exec(ctx,
                 "INSERT INTO tamsel_pre_keys (jid, key_id, key, uploaded) VALUES (?1, ?2, ?3, ?4)",
                 jid_, id, key.pair.priv, uploaded));
  return key;
}

Result<PreKey> SQLStore::GenOnePreKey(const Context& ctx) {
  const std::lock_guard lock(pre_key_mutex_);
  TRY_ASSIGN(const std::uint32_t id, NextPreKeyID(ctx));
  return GeneratePreKey(ctx, id, true);
}

Result<std::vector<PreKey>> SQLStore::GetOrGenPreKeys(const Context& ctx, std::uint32_t count) {
  const std::lock_guard lock(pre_key_mutex_);
  TRY_ASSIGN_PREFIX(const auto rows,
                    (pool_.Query<std::uint32_t, Bytes>(
                        ctx,
                        "SELECT key_id, key FROM tamsel_pre_keys "
                        "WHERE jid = ?1 AND uploaded = false ORDER BY key_id LIMIT ?2",
                        jid_, count)),
                    "failed to query existing prekeys");
  std::vector<PreKey> keys;
  keys.reserve(count);
  for (const auto& [id, private_key] : rows) {
    const std::optional<ByteArray<32>> key = ToArray<32>(private_key);
    if (!key) return Fail(kErrInvalidLength);
    keys.push_back({.pair = NewKeyPairFromPrivateKey(*key), .key_id = id});
  }
  if (keys.size() < count) {
    // All new keys in one transaction: hundreds of commits would each wait for the disk.
    TRY_PREFIX(pool_.Transact(ctx,
                              [&](const Context& tx) -> Result<void> {
                                TRY_ASSIGN(std::uint32_t id, NextPreKeyID(tx));
                                while (keys.size() < count) {
                                  TRY_ASSIGN(PreKey key, GeneratePreKey(tx, id++, false));
                                  keys.push_back(std::move(key));
                                }
                                return {};
                              }),
               "failed to generate prekey");
  }
  return keys;
}

Result<std::optional<PreKey>> SQLStore::GetPreKey(const Context& ctx, std::uint32_t id) {
  TRY_ASSIGN(const auto row,
             pool_.QueryRow<Bytes>(
                 ctx, "SELECT key FROM tamsel_pre_keys WHERE jid = ?1 AND key_id = ?2", jid_, id));
  if (!row) return std::nullopt;
  const std::optional<ByteArray<32>> key = ToArray<32>(*row);
  if (!key) return Fail(kErrInvalidLength);
  return PreKey{.pair = NewKeyPairFromPrivateKey(*key), .key_id = id};
}

Result<void> SQLStore::RemovePreKey(const Context& ctx, std::uint32_t id) {
  return pool_.Exec(ctx, "DELETE FROM tamsel_pre_keys WHERE jid = ?1 AND key_id = ?2", jid_, id);
}

Result<void> SQLStore::MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t up_to_id) {
  return pool_.Exec(ctx,
                    "UPDATE tamsel_pre_keys SET uploaded = true WHERE jid = ?1 AND key_id <= ?2",
                    jid_, up_to_id);
}

Result<int> SQLStore::UploadedPreKeyCount(const Context& ctx) {
  TRY_ASSIGN(
      const auto count,
      pool_.QueryRow<int>(
          ctx, "SELECT COUNT(*) FROM tamsel_pre_keys WHERE jid = ?1 AND uploaded = true", jid_));
  return count.value_or(0);
}

// --- Sender keys ---------------------------------------------------------------------------------

Result<void> SQLStore::PutSenderKey(const Context& ctx, const std::string& group,
                                    const std::string& user, ByteView session) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_sender_keys (our_jid, chat_id, sender_id, sender_key) "
                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (our_jid, chat_id, sender_id) "
                    "DO UPDATE SET sender_key = excluded.sender_key",
                    jid_, group, user, sql::Blob{session});
}

Result<std::optional<Bytes>> SQLStore::GetSenderKey(const Context& ctx, const std::string& group,
                                                    const std::string& user) {
  return pool_.QueryRow<Bytes>(ctx,
                               "SELECT sender_key FROM tamsel_sender_keys "
                               "WHERE our_jid = ?1 AND chat_id = ?2 AND sender_id = ?3",
                               jid_, group, user);
}

}  // namespace ostrel::tamsel::sqlstore
