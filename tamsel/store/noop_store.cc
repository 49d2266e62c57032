#include "tamsel/store/noop_store.h"

namespace ostrel::tamsel {

Result<void> NoopStore::PutIdentity(const Context& /*ctx*/, const std::string& /*address*/,
                                    const ByteArray<32>& /*key*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteAllIdentities(const Context& /*ctx*/, const std::string& /*phone*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteIdentity(const Context& /*ctx*/, const std::string& /*address*/) {
  return Fail(error_);
}

Result<bool> NoopStore::IsTrustedIdentity(const Context& /*ctx*/, const std::string& /*address*/,
                                          const ByteArray<32>& /*key*/) {
  return Fail(error_);
}

Result<std::optional<Bytes>> NoopStore::GetSession(const Context& /*ctx*/,
                                                   const std::string& /*address*/) {
  return Fail(error_);
}

Result<bool> NoopStore::HasSession(const Context& /*ctx*/, const std::string& /*address*/) {
  return Fail(error_);
}

Result<std::map<std::string, std::optional<Bytes>>> NoopStore::GetManySessions(
    const Context& /*ctx*/, const std::vector<std::string>& /*addresses*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutSession(const Context& /*ctx*/, const std::string& /*address*/,
                                   ByteView /*session*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutManySessions(const Context& /*ctx*/,
                                        const std::map<std::string, Bytes>& /*sessions*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteAllSessions(const Context& /*ctx*/, const std::string& /*phone*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteSession(const Context& /*ctx*/, const std::string& /*address*/) {
  return Fail(error_);
}

Result<void> NoopStore::MigratePNToLID(const Context& /*ctx*/, const JID& /*pn*/,
                                       const JID& /*lid*/) {
  return Fail(error_);
}

Result<std::vector<PreKey>> NoopStore::GetOrGenPreKeys(const Context& /*ctx*/,
                                                       std::uint32_t /*count*/) {
  return Fail(error_);
}

Result<PreKey> NoopStore::GenOnePreKey(const Context& /*ctx*/) { return Fail(error_); }

Result<std::optional<PreKey>> NoopStore::GetPreKey(const Context& /*ctx*/, std::uint32_t /*id*/) {
  return Fail(error_);
}

Result<void> NoopStore::RemovePreKey(const Context& /*ctx*/, std::uint32_t /*id*/) {
  return Fail(error_);
}

Result<void> NoopStore::MarkPreKeysAsUploaded(const Context& /*ctx*/, std::uint32_t /*up_to_id*/) {
  return Fail(error_);
}

Result<int> NoopStore::UploadedPreKeyCount(const Context& /*ctx*/) { return Fail(error_); }

Result<void> NoopStore::PutSenderKey(const Context& /*ctx*/, const std::string& /*group*/,
                                     const std::string& /*user*/, ByteView /*session*/) {
  return Fail(error_);
}

Result<std::optional<Bytes>> NoopStore::GetSenderKey(const Context& /*ctx*/,
                                                     const std::string& /*group*/,
                                                     const std::string& /*user*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutAppStateSyncKey(const Context& /*ctx*/, ByteView /*id*/,
                                           const AppStateSyncKey& /*key*/) {
  return Fail(error_);
}

Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Context& /*ctx*/,
                                                                     ByteView /*id*/) {
  return Fail(error_);
}

Result<std::optional<Bytes>> NoopStore::GetLatestAppStateSyncKeyID(const Context& /*ctx*/) {
  return Fail(error_);
}

Result<std::vector<AppStateSyncKey>> NoopStore::GetAllAppStateSyncKeys(const Context& /*ctx*/) {
  return std::vector<AppStateSyncKey>{};
}

Result<void> NoopStore::DoAppStateTxn(const Context& /*ctx*/,
                                      const std::function<Result<void>(const Context&)>& /*fn*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutAppStateVersion(const Context& /*ctx*/, const std::string& /*name*/,
                                           std::uint64_t /*version*/,
                                           const ByteArray<128>& /*hash*/) {
  return Fail(error_);
}

Result<AppStateVersion> NoopStore::GetAppStateVersion(const Context& /*ctx*/,
                                                      const std::string& /*name*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteAppStateVersion(const Context& /*ctx*/, const std::string& /*name*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutAppStateMutationMACs(const Context& /*ctx*/, const std::string& /*name*/,
                                                std::uint64_t /*version*/,
                                                const std::vector<AppStateMutationMAC>& /*macs*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteAppStateMutationMACs(const Context& /*ctx*/,
                                                   const std::string& /*name*/,
                                                   const std::vector<Bytes>& /*index_macs*/) {
  return Fail(error_);
}

Result<std::optional<Bytes>> NoopStore::GetAppStateMutationMAC(const Context& /*ctx*/,
                                                               const std::string& /*name*/,
                                                               ByteView /*index_mac*/) {
  return Fail(error_);
}

Result<NameChange> NoopStore::PutPushName(const Context& /*ctx*/, const JID& /*user*/,
                                          const std::string& /*name*/) {
  return Fail(error_);
}

Result<NameChange> NoopStore::PutBusinessName(const Context& /*ctx*/, const JID& /*user*/,
                                              const std::string& /*name*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutContactName(const Context& /*ctx*/, const JID& /*user*/,
                                       const std::string& /*first_name*/,
                                       const std::string& /*full_name*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutAllContactNames(const Context& /*ctx*/,
                                           const std::vector<ContactEntry>& /*contacts*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutManyRedactedPhones(const Context& /*ctx*/,
                                              const std::vector<RedactedPhoneEntry>& /*entries*/) {
  return Fail(error_);
}

Result<ContactInfo> NoopStore::GetContact(const Context& /*ctx*/, const JID& /*user*/) {
  return Fail(error_);
}

Result<std::map<JID, ContactInfo>> NoopStore::GetAllContacts(const Context& /*ctx*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutMutedUntil(const Context& /*ctx*/, const JID& /*chat*/,
                                      Time /*muted_until*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutPinned(const Context& /*ctx*/, const JID& /*chat*/, bool /*pinned*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutArchived(const Context& /*ctx*/, const JID& /*chat*/,
                                    bool /*archived*/) {
  return Fail(error_);
}

Result<LocalChatSettings> NoopStore::GetChatSettings(const Context& /*ctx*/, const JID& /*chat*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutMessageSecrets(const Context& /*ctx*/,
                                          const std::vector<MessageSecretInsert>& /*inserts*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutMessageSecret(const Context& /*ctx*/, const JID& /*chat*/,
                                         const JID& /*sender*/, const std::string& /*id*/,
                                         ByteView /*secret*/) {
  return Fail(error_);
}

Result<MessageSecret> NoopStore::GetMessageSecret(const Context& /*ctx*/, const JID& /*chat*/,
                                                  const JID& /*sender*/,
                                                  const std::string& /*id*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutPrivacyTokens(const Context& /*ctx*/,
                                         const std::vector<PrivacyToken>& /*tokens*/) {
  return Fail(error_);
}

Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Context& /*ctx*/,
                                                               const JID& /*user*/) {
  return Fail(error_);
}

Result<std::int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Context& /*ctx*/,
                                                           Time /*cutoff*/) {
  return Fail(error_);
}

Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(
    const Context& /*ctx*/, const ByteArray<32>& /*ciphertext_hash*/) {
  return std::optional<BufferedEvent>{};
}

Result<void> NoopStore::PutBufferedEvent(const Context& /*ctx*/,
                                         const ByteArray<32>& /*ciphertext_hash*/,
                                         ByteView /*plaintext*/, Time /*server_timestamp*/) {
  return {};
}

Result<void> NoopStore::DoDecryptionTxn(const Context& ctx,
                                        const std::function<Result<void>(const Context&)>& fn) {
  return fn(ctx);
}

Result<void> NoopStore::ClearBufferedEventPlaintext(const Context& /*ctx*/,
                                                    const ByteArray<32>& /*ciphertext_hash*/) {
  return {};
}

Result<void> NoopStore::DeleteOldBufferedHashes(const Context& /*ctx*/) { return {}; }

Result<void> NoopStore::DeleteOldOutgoingEvents(const Context& /*ctx*/) { return {}; }

Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Context& /*ctx*/, const JID& /*chat*/,
                                                  const JID& /*alt_chat*/,
                                                  const std::string& /*id*/) {
  return OutgoingEvent{};
}

Result<void> NoopStore::AddOutgoingEvent(const Context& /*ctx*/, const JID& /*chat*/,
                                         const std::string& /*id*/, const std::string& /*format*/,
                                         ByteView /*plaintext*/) {
  return {};
}

Result<JID> NoopStore::GetLIDForPN(const Context& /*ctx*/, const JID& /*pn*/) {
  return Fail(error_);
}

Result<std::map<JID, JID>> NoopStore::GetManyLIDsForPNs(const Context& /*ctx*/,
                                                        const std::vector<JID>& /*pns*/) {
  return Fail(error_);
}

Result<JID> NoopStore::GetPNForLID(const Context& /*ctx*/, const JID& /*lid*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutManyLIDMappings(const Context& /*ctx*/,
                                           const std::vector<LIDMapping>& /*mappings*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutLIDMapping(const Context& /*ctx*/, const JID& /*lid*/,
                                      const JID& /*pn*/) {
  return Fail(error_);
}

Result<void> NoopStore::PutDevice(const Context& /*ctx*/, Device& /*device*/) {
  return Fail(error_);
}

Result<void> NoopStore::DeleteDevice(const Context& /*ctx*/, Device& /*device*/) {
  return Fail(error_);
}
}  // namespace ostrel::tamsel
