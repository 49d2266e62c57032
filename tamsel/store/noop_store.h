#pragma once

#include "tamsel/store/device.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel {

// What an unpaired device's stores answer until real ones are attached.
inline constexpr ErrorKind kErrDeviceNotAttached{"device has no stores attached"};

// Stores that keep nothing: every operation fails with the given error, except the event buffer's
// and GetAllAppStateSyncKeys, which succeed without effect (DoDecryptionTxn still runs its
// function, without a transaction). A deleted device answers through one of these.
class NoopStore : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  explicit NoopStore(Error error) : error_(std::move(error)) {}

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
  // AppStateStore: the transaction fails with the given error without running its function.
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
  // LIDStore
  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override;
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                               const std::vector<JID>& pns) override;
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override;
  Result<void> PutManyLIDMappings(const Context& ctx,
                                  const std::vector<LIDMapping>& mappings) override;
  Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override;
  // DeviceContainer
  Result<void> PutDevice(const Context& ctx, Device& device) override;
  Result<void> DeleteDevice(const Context& ctx, Device& device) override;

 private:
  Error error_;
};

}  // namespace ostrel::tamsel
