#pragma once

// The interfaces through which the client keeps its per-device state. Every operation takes the
// context first; a context that carries an open transaction of the client's database makes the
// operation run inside it. "Not found" is an empty result, not an error, unless said otherwise.
// Implementations are safe for concurrent use.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// What every session-specific store answers once its device was deleted.
inline constexpr ErrorKind kErrDeviceDeleted{"invalid use of deleted device"};

// Whether `error` says that the store could not be read or written just then (no room on the
// disk, the database busy past its time-out, a fault of the engine) rather than anything about
// the data: the same operation may well succeed later. A received message whose state could not
// be stored is left for the service to deliver again, never taken for one that cannot be read.
bool IsStoreUnavailable(const Error& error);

// A chat muted until this instant is muted without end.
Time MutedForever();

struct AppStateSyncKey {
  Bytes data;
  Bytes fingerprint;
  std::int64_t timestamp = 0;
};

struct AppStateMutationMAC {
  Bytes index_mac;  // 32 bytes
  Bytes value_mac;  // 32 bytes
};

struct ContactEntry {
  JID jid;
  std::string first_name;
  std::string full_name;
};

struct RedactedPhoneEntry {
  JID jid;
  std::string redacted_phone;
};

struct MessageSecretInsert {
  JID chat;
  JID sender;
  std::string id;
  Bytes secret;
};

struct PrivacyToken {
  JID user;
  Bytes token;
  Time timestamp;
  Time sender_timestamp;  // zero when unknown
};

struct BufferedEvent {
  std::optional<Bytes> plaintext;  // absent once cleared
  Time insert_time;
  Time server_time;
};

struct LIDMapping {
  JID lid;
  JID pn;
};

struct ContactInfo {
  bool found = false;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;
  std::string redacted_phone;
};

struct LocalChatSettings {
  bool found = false;
  Time muted_until;
  bool pinned = false;
  bool archived = false;
};

// A name change: whether it changed, and the name before.
struct NameChange {
  bool changed = false;
  std::string previous;
};

struct AppStateVersion {
  std::uint64_t version = 0;
  ByteArray<128> hash{};
};

struct OutgoingEvent {
  std::string format;
  std::optional<Bytes> plaintext;
};

// Addresses below are Signal address strings (JID::SignalAddress).

// Trusted identity keys of remote addresses (trust on first use).
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Result<void> PutIdentity(const Context& ctx, const std::string& address,
                                   const ByteArray<32>& key) = 0;
  // Forgets every device of one user: addresses that begin with `phone` and ":".
  virtual Result<void> DeleteAllIdentities(const Context& ctx, const std::string& phone) = 0;
  virtual Result<void> DeleteIdentity(const Context& ctx, const std::string& address) = 0;
  // True when nothing is stored for the address or the stored key equals `key`.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const std::string& address,
                                         const ByteArray<32>& key) = 0;
};

// Serialised Signal sessions.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::optional<Bytes>> GetSession(const Context& ctx,
                                                  const std::string& address) = 0;
  virtual Result<bool> HasSession(const Context& ctx, const std::string& address) = 0;
  // Every asked address is a key of the result, with nothing where no session is stored.
  virtual Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      const Context& ctx, const std::vector<std::string>& addresses) = 0;
  virtual Result<void> PutSession(const Context& ctx, const std::string& address,
                                  ByteView session) = 0;
  // All or none.
  virtual Result<void> PutManySessions(const Context& ctx,
                                       const std::map<std::string, Bytes>& sessions) = 0;
  virtual Result<void> DeleteAllSessions(const Context& ctx, const std::string& phone) = 0;
  virtual Result<void> DeleteSession(const Context& ctx, const std::string& address) = 0;
  // Moves the sessions, identity keys and sender keys of a phone-number user to its LID.
  virtual Result<void> MigratePNToLID(const Context& ctx, const JID& pn, const JID& lid) = 0;
};

// One-time pre-keys.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Exactly `count` keys not yet uploaded, oldest first, generating and storing new ones as
  // needed.
  virtual Result<std::vector<PreKey>> GetOrGenPreKeys(const Context& ctx, std::uint32_t count) = 0;
  // One new key, stored already marked uploaded.
  virtual Result<PreKey> GenOnePreKey(const Context& ctx) = 0;
  virtual Result<std::optional<PreKey>> GetPreKey(const Context& ctx, std::uint32_t id) = 0;
  virtual Result<void> RemovePreKey(const Context& ctx, std::uint32_t id) = 0;
  // Marks every key with an id up to and including `up_to_id`.
  virtual Result<void> MarkPreKeysAsUploaded(const Context& ctx, std::uint32_t up_to_id) = 0;
  virtual Result<int> UploadedPreKeyCount(const Context& ctx) = 0;
};

// Serialised group sender keys, by group id text and sender address.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Result<void> PutSenderKey(const Context& ctx, const std::string& group,
                                    const std::string& user, ByteView session) = 0;
  virtual Result<std::optional<Bytes>> GetSenderKey(const Context& ctx, const std::string& group,
                                                    const std::string& user) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // An existing key of that id is replaced only by one with a newer timestamp.
  virtual Result<void> PutAppStateSyncKey(const Context& ctx, ByteView id,
                                          const AppStateSyncKey& key) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Context& ctx,
                                                                    ByteView id) = 0;
  virtual Result<std::optional<Bytes>> GetLatestAppStateSyncKeyID(const Context& ctx) = 0;
  // Newest first, keys with empty data left out.
  virtual Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Context& ctx) = 0;
};

// Per app-state patch name, such as "regular".
class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  // Runs `fn` with a context that carries one transaction, committed when `fn` succeeds, so that a
  // collection's version, hash and MACs change together or not at all.
  virtual Result<void> DoAppStateTxn(const Context& ctx,
                                     const std::function<Result<void>(const Context&)>& fn) = 0;
  virtual Result<void> PutAppStateVersion(const Context& ctx, const std::string& name,
                                          std::uint64_t version, const ByteArray<128>& hash) = 0;
  // Version 0 and a zero hash when none is stored.
  virtual Result<AppStateVersion> GetAppStateVersion(const Context& ctx,
                                                     const std::string& name) = 0;
  // Also deletes every mutation MAC of that name.
  virtual Result<void> DeleteAppStateVersion(const Context& ctx, const std::string& name) = 0;
  virtual Result<void> PutAppStateMutationMACs(const Context& ctx, const std::string& name,
                                               std::uint64_t version,
                                               const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual Result<void> DeleteAppStateMutationMACs(const Context& ctx, const std::string& name,
                                                  const std::vector<Bytes>& index_macs) = 0;
  // From the newest version that has one.
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(const Context& ctx,
                                                              const std::string& name,
                                                              ByteView index_mac) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // Writes nothing, and answers unchanged, when the stored name already equals `name`.
  virtual Result<NameChange> PutPushName(const Context& ctx, const JID& user,
                                         const std::string& name) = 0;
  virtual Result<NameChange> PutBusinessName(const Context& ctx, const JID& user,
                                             const std::string& name) = 0;
  // Written only when either name differs from what is stored.
  virtual Result<void> PutContactName(const Context& ctx, const JID& user,
                                      const std::string& first_name,
                                      const std::string& full_name) = 0;
  virtual Result<void> PutAllContactNames(const Context& ctx,
                                          const std::vector<ContactEntry>& contacts) = 0;
  virtual Result<void> PutManyRedactedPhones(const Context& ctx,
                                             const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual Result<ContactInfo> GetContact(const Context& ctx, const JID& user) = 0;
  virtual Result<std::map<JID, ContactInfo>> GetAllContacts(const Context& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // The zero time means not muted; MutedForever() means muted without end.
  virtual Result<void> PutMutedUntil(const Context& ctx, const JID& chat, Time muted_until) = 0;
  virtual Result<void> PutPinned(const Context& ctx, const JID& chat, bool pinned) = 0;
  virtual Result<void> PutArchived(const Context& ctx, const JID& chat, bool archived) = 0;
  virtual Result<LocalChatSettings> GetChatSettings(const Context& ctx, const JID& chat) = 0;
};

struct MessageSecret {
  std::optional<Bytes> secret;
  JID sender;  // as stored; empty when not found
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  // In one transaction; an existing secret is kept.
  virtual Result<void> PutMessageSecrets(const Context& ctx,
                                         const std::vector<MessageSecretInsert>& inserts) = 0;
  virtual Result<void> PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                        const std::string& id, ByteView secret) = 0;
  // Chat and sender may be given as phone-number or LID JIDs.
  virtual Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat,
                                                 const JID& sender, const std::string& id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // An existing token is replaced only by one at least as new.
  virtual Result<void> PutPrivacyTokens(const Context& ctx,
                                        const std::vector<PrivacyToken>& tokens) = 0;
  // A phone-number JID also finds the token stored under its LID, and the other way round.
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context& ctx,
                                                              const JID& user) = 0;
  virtual Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) = 0;
};

// Decrypted incoming events and sent plaintexts, kept to survive a crash.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(
      const Context& ctx, const ByteArray<32>& ciphertext_hash) = 0;
  virtual Result<void> PutBufferedEvent(const Context& ctx, const ByteArray<32>& ciphertext_hash,
                                        ByteView plaintext, Time server_timestamp) = 0;
  // Runs `fn` with a context that carries one transaction, committed when `fn` succeeds.
  virtual Result<void> DoDecryptionTxn(const Context& ctx,
                                       const std::function<Result<void>(const Context&)>& fn) = 0;
  virtual Result<void> ClearBufferedEventPlaintext(const Context& ctx,
                                                   const ByteArray<32>& ciphertext_hash) = 0;
  // Entries older than 14 days.
  virtual Result<void> DeleteOldBufferedHashes(const Context& ctx) = 0;
  // Sent plaintexts older than 7 days.
  virtual Result<void> DeleteOldOutgoingEvents(const Context& ctx) = 0;
  // By message id under either chat JID; a missing row is the store's not-found error.
  virtual Result<OutgoingEvent> GetOutgoingEvent(const Context& ctx, const JID& chat,
                                                 const JID& alt_chat, const std::string& id) = 0;
  virtual Result<void> AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id,
                                        const std::string& format, ByteView plaintext) = 0;
};

// The eleven session-specific stores together.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public EventBuffer {};

// Phone-number to LID mapping, shared by all devices of one container.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  // The LID with the asked device number, or the empty JID when unknown.
  virtual Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) = 0;
  // Only known mappings are in the result.
  virtual Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                                       const std::vector<JID>& pns) = 0;
  virtual Result<JID> GetPNForLID(const Context& ctx, const JID& lid) = 0;
  virtual Result<void> PutManyLIDMappings(const Context& ctx,
                                          const std::vector<LIDMapping>& mappings) = 0;
  virtual Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) = 0;
};

class Device;

// Saves and deletes device records.
class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Result<void> PutDevice(const Context& ctx, Device& device) = 0;
  virtual Result<void> DeleteDevice(const Context& ctx, Device& device) = 0;
  // Saves a device that a pairing has just linked. The service hands the address of a pairing
  // that never ended to the next one, so a row of that address is replaced whole: keys, and the
  // device's rows in the other tables with them. By default as PutDevice.
  virtual Result<void> PutPairedDevice(const Context& ctx, Device& device) {
    return PutDevice(ctx, device);
  }
  // Runs `work` in one transaction of the container's database, so that what it writes through
  // the container and the device's stores lands all or none. By default it just runs `work`.
  virtual Result<void> Transact(const Context& ctx,
                                const std::function<Result<void>(const Context&)>& work) {
    return work(ctx);
  }
};

}  // namespace ostrel::tamsel
