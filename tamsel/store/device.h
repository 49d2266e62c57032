#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/uuid.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// The signed device identity that pairing gives: kept as received, stored in the device row.
struct SignedDeviceIdentity {
  Bytes details;
  Bytes account_signature_key;
  Bytes account_signature;
  Bytes device_signature;
};

// The record of one linked device: its keys, its identity once paired, and its stores.
//
// Keys are fixed at creation. Identity, names and stores change during pairing and deletion while
// other threads read them, so they sit behind accessors that take the record's lock; a reader gets
// a copy or a shared reference that stays valid even if deletion replaces it meanwhile.
// Until stores are attached, every session-specific store fails with kErrDeviceNotAttached, so
// nothing of an unpaired device is written or read by mistake.
class Device {
 public:
  // A new device with fresh keys: no JID, signed pre-key id 1, a random registration id.
  static std::shared_ptr<Device> New(Logger log, std::shared_ptr<DeviceContainer> container,
                                     std::shared_ptr<LIDStore> lids);

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Logger log;
  KeyPair noise_key;
  KeyPair identity_key;
  PreKey signed_pre_key;
  std::uint32_t registration_id = 0;
  ByteArray<32> adv_secret_key{};

  // The own JID, or the empty JID before pairing and after deletion.
  JID GetJID() const;
  bool HasID() const { return !GetJID().IsEmpty(); }
  // The own LID, or the empty JID when unknown.
  JID GetLID() const;
  void SetLID(JID lid);

  // What pairing records.
  struct Identity {
    JID id;
    JID lid;
    std::optional<SignedDeviceIdentity> account;
    std::string platform;
    std::string business_name;
  };
  void SetIdentity(Identity identity);
  std::optional<SignedDeviceIdentity> Account() const;
  std::string Platform() const;
  std::string BusinessName() const;
  void SetBusinessName(std::string name);
  std::string PushName() const;
  void SetPushName(std::string name);
  std::int64_t LIDMigrationTimestamp() const;
  void SetLIDMigrationTimestamp(std::int64_t timestamp);
  Uuid FacebookUUID() const;
  void SetFacebookUUID(Uuid uuid);

  bool Initialized() const;
  bool Deleted() const;

  // The session-specific stores. All eleven are one object; each accessor is a view of it.
  std::shared_ptr<AllSessionSpecificStores> Stores() const;
  std::shared_ptr<IdentityStore> Identities() const { return Stores(); }
  std::shared_ptr<SessionStore> Sessions() const { return Stores(); }
  std::shared_ptr<PreKeyStore> PreKeys() const { return Stores(); }
  std::shared_ptr<SenderKeyStore> SenderKeys() const { return Stores(); }
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const { return Stores(); }
  std::shared_ptr<AppStateStore> AppState() const { return Stores(); }
  std::shared_ptr<ContactStore> Contacts() const { return Stores(); }
  std::shared_ptr<ChatSettingsStore> ChatSettings() const { return Stores(); }
  std::shared_ptr<MsgSecretStore> MsgSecrets() const { return Stores(); }
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const { return Stores(); }
  std::shared_ptr<EventBuffer> EventBuf() const { return Stores(); }
  std::shared_ptr<LIDStore> LIDs() const;
  std::shared_ptr<DeviceContainer> Container() const;

  // Points all eleven session-specific stores at `stores` and marks the device initialized.
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  void SetLIDStore(std::shared_ptr<LIDStore> lids);
  void SetContainer(std::shared_ptr<DeviceContainer> container);

  // kErrDeviceDeleted once deleted; otherwise the container's PutDevice.
  Result<void> Save(const Context& ctx);
  // The same for the first save of a pairing: the container's PutPairedDevice.
  Result<void> SavePaired(const Context& ctx);
  // Nothing when already deleted. On the container's failure the record stays as it was, so the
  // call may be repeated. Afterwards the device has no JID and its stores refuse.
  Result<void> Delete(const Context& ctx);

  // The other identity of a user: a phone-number JID gives its LID, a LID its phone number, any
  // other server the empty JID.
  Result<JID> GetAltJID(const Context& ctx, const JID& jid) const;

 private:
  mutable std::mutex mutex_;
  std::optional<JID> id_;                             // guarded by mutex_
  JID lid_;                                           // guarded by mutex_
  std::optional<SignedDeviceIdentity> account_;       // guarded by mutex_
  std::string platform_;                              // guarded by mutex_
  std::string business_name_;                         // guarded by mutex_
  std::string push_name_;                             // guarded by mutex_
  std::int64_t lid_migration_timestamp_ = 0;          // guarded by mutex_
  Uuid facebook_uuid_;                                // guarded by mutex_
  bool initialized_ = false;                          // guarded by mutex_
  bool deleted_ = false;                              // guarded by mutex_
  std::shared_ptr<AllSessionSpecificStores> stores_;  // guarded by mutex_
  std::shared_ptr<LIDStore> lids_;                    // guarded by mutex_
  std::shared_ptr<DeviceContainer> container_;        // guarded by mutex_
};

}  // namespace ostrel::tamsel
