#pragma once

// The session-specific stores of one device, in the client's tables. Every statement is limited
// to the device's own rows, keyed by its JID text, and joins the transaction that the context
// carries, if it is one of the pool's. Safe for concurrent use.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sql/pool.h"
#include "base/time.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel::sqlstore {

// A stored key, hash or signature of the wrong length.
inline constexpr ErrorKind kErrInvalidLength{"database returned byte array with illegal length"};
// What GetOutgoingEvent answers when there is no such event.
inline constexpr ErrorKind kErrNoRows{"sql: no rows in result set"};

class SQLStore : public AllSessionSpecificStores {
 public:
  // `pool` and `clock` must outlive the store; `jid` is the device's JID text.
  SQLStore(sql::Pool& pool, std::string jid, Logger log, const Clock& clock = SystemClock())
      : pool_(pool), jid_(std::move(jid)), log_(std::move(log)), clock_(clock) {}

  const std::string& jid() const { return jid_; }

  // IdentityStore
  Result<void> PutIdentity(const Context& ctx, const std::string& address,
                           const ByteArray<32>& key) override;
  Result<void> DeleteAllIdentities(const Context& ctx, const std::string& phone) override;
  Result<void> DeleteIdentity(const Context& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address,
                                 const ByteArray<32>& key) override;

  // SessionStore
  Result<std::optional<Bytes>> GetSession(const Context& ctx, const std::string& address) override;
  Result<bool> HasSession(const Context& ctx, const std::string& address) override;
  Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      const Context& ctx, const std::vector<std::string>& addresses) override;
  Result<void> PutSession(const Context& ctx, const std::string& address,
                          ByteView session) override;
  Result<void> PutManySessions(const Context& ctx,
                               const std::map<std::string, Bytes>& sessions) override;
  Result<void> DeleteAllSessions(const Context& ctx, const std::string& phone) override;
  Result<void> DeleteSession(const Context& ctx, const std::string& address) override;
  // Once per phone-number user and store, counting only a migration that succeeded.
  Result<void> MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) override;

  // PreKeyStore
  Result<std::vector<PreKey>> GetOrGenPreKeys(const Context& ctx, std::uint32_t count) override;
  Result<PreKey> GenOnePreKey(const Context& ctx) override;
  Result<std::optional<PreKey>> GetPreKey(const Context& ctx, std::uint32_t id) override;
  Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) override;
  Result<void> MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t up_to_id) override;
  Result<int> UploadedPreKeyCount(const Context& ctx) override;

  // SenderKeyStore
  Result<void> PutSenderKey(const Context& ctx, const std::string& group, const std::string& user,
                            ByteView session) override;
  Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, const std::string& group,
                                            const std::string& user) override;

  // AppStateSyncKeyStore
  Result<void> PutAppStateSyncKey(const Context& ctx, ByteView id,
                                  const AppStateSyncKey& key) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx,
                                                            ByteView id) override;
  Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) override;
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) override;

  // AppStateStore
  Result<void> DoAppStateTxn(const Context& ctx,
                             const std::function<Result<void>(const Context&)>& fn) override;
  Result<void> PutAppStateVersion(const Context& ctx, const std::string& name,
                                  std::uint64_t version, const ByteArray<128>& hash) override;
  Result<AppStateVersion> GetAppStateVersion(const Context& ctx, const std::string& name) override;
  Result<void> DeleteAppStateVersion(const Context& ctx, const std::string& name) override;
  Result<void> PutAppStateMutationMACs(const Context& ctx, const std::string& name,
                                       std::uint64_t version,
                                       const std::vector<AppStateMutationMAC>& macs) override;
  Result<void> DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                          const std::vector<Bytes>& index_macs) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx, const std::string& name,
                                                      ByteView index_mac) override;

  // ContactStore
  Result<NameChange> PutPushName(const Context& ctx, const JID& user,
                                 const std::string& name) override;
  Result<NameChange> PutBusinessName(const Context& ctx, const JID& user,
                                     const std::string& name) override;
  Result<void> PutContactName(const Context& ctx, const JID& user, const std::string& first_name,
                              const std::string& full_name) override;
  Result<void> PutAllContactNames(const Context& ctx,
                                  const std::vector<ContactEntry>& contacts) override;
  Result<void> PutManyRedactedPhones(const Context& ctx,
                                     const std::vector<RedactedPhoneEntry>& entries) override;
  Result<ContactInfo> GetContact(const Context& ctx, const JID& user) override;
  Result<std::map<JID, ContactInfo>> GetAllContacts(const Context& ctx) override;

  // ChatSettingsStore
  Result<void> PutMutedUntil(const Context& ctx, const JID& chat, Time muted_until) override;
  Result<void> PutPinned(const Context& ctx, const JID& chat, bool pinned) override;
  Result<void> PutArchived(const Context& ctx, const JID& chat, bool archived) override;
  Result<LocalChatSettings> GetChatSettings(const Context& ctx, const JID& chat) override;

  // MsgSecretStore
  Result<void> PutMessageSecrets(const Context& ctx,
                                 const std::vector<MessageSecretInsert>& inserts) override;
  Result<void> PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                const std::string& id, ByteView secret) override;
  Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                         const std::string& id) override;

  // PrivacyTokenStore
  Result<void> PutPrivacyTokens(const Context& ctx,
                                const std::vector<PrivacyToken>& tokens) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx, const JID& user) override;
  Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) override;

  // EventBuffer
  Result<std::optional<BufferedEvent>> GetBufferedEvent(
      const Context& ctx, const ByteArray<32>& ciphertext_hash) override;
  Result<void> PutBufferedEvent(const Context& ctx, const ByteArray<32>& ciphertext_hash,
                                ByteView plaintext, Time server_timestamp) override;
  Result<void> DoDecryptionTxn(const Context& ctx,
                               const std::function<Result<void>(const Context&)>& fn) override;
  Result<void> ClearBufferedEventPlaintext(const Context& ctx,
                                           const ByteArray<32>& ciphertext_hash) override;
  Result<void> DeleteOldBufferedHashes(const Context& ctx) override;
  Result<void> DeleteOldOutgoingEvents(const Context& ctx) override;
  Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat, const JID& alt_chat,
                                         const std::string& id) override;
  Result<void> AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id,
                                const std::string& format, ByteView plaintext) override;

 private:
  Result<std::uint32_t> NextPreKeyID(const Context& ctx);
  Result<PreKey> GeneratePreKey(const Context& ctx, std::uint32_t id, bool uploaded);
  // The cached contact, read first if need be; the caller holds contact_mutex_.
  Result<ContactInfo*> CachedContact(const Context& ctx, const JID& user);
  Result<NameChange> PutName(const Context& ctx, const JID& user, const std::string& name,
                             std::string ContactInfo::* field, std::string_view column);
  Result<void> PutChatSetting(const Context& ctx, const JID& chat, std::string_view column,
                              std::int64_t value);

  sql::Pool& pool_;
  const std::string jid_;
  const Logger log_;
  const Clock& clock_;

  // Serialises the allocation of pre-key ids.
  std::mutex pre_key_mutex_;
  std::mutex contact_mutex_;
  std::map<JID, ContactInfo> contacts_;  // guarded by contact_mutex_
  // Serialises migrations, so that of two at once for one user only the first does anything.
  std::mutex migration_mutex_;
  std::set<std::string> migrated_;  // guarded by migration_mutex_
};

}  // namespace ostrel::tamsel::sqlstore
