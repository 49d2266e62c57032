/*
 * Implements the device record: key material made once at creation, and identity, names and store
 * pointers read and replaced under one mutex. The store accessors never return null: where nothing
 * is attached they give a NoopStore built with an error, and Delete puts another in place of the
 * session stores. Saving and deleting hand the record itself to the container with the mutex free,
 * because it is not recursive and the container may need the accessors.
 */
#include "tamsel/store/device.h"

#include "base/random.h"
#include "base/sql/connection.h"
#include "tamsel/store/noop_store.h"

namespace ostrel::tamsel {

bool IsStoreUnavailable(const Error& error) {
  return error.Is(sql::kErrFull) || error.Is(sql::kErrBusy) || error.Is(sql::kErrEngine) ||
         error.Is(sql::kErrClosed);
}

// The last nanosecond of the year 9999 in UTC.
Time MutedForever() { return Time::FromUnix(253'402'300'799, 999'999'999); }

// Leaves the session stores unset, so Stores() falls back on the refusing store until SetAllStores
// is called.
std::shared_ptr<Device> Device::New(Logger log, std::shared_ptr<DeviceContainer> container,
                                    std::shared_ptr<LIDStore> lids) {
  auto device = std::make_shared<Device>();
  device->log = std::move(log);
  device->noise_key = NewKeyPair();
  device->identity_key = NewKeyPair();
  // Must come after the identity key is set, since the pre-key is created from it; the 1 is its
  // key id.
  device->signed_pre_key = CreateSignedPreKey(device->identity_key, 1);
  // The upper half of a random 64-bit number: any 32-bit value.
  device->registration_id =
      static_cast<std::uint32_t>(ReadBigEndian(RandomArray<8>()) >> std::uint64_t{32});
  device->adv_secret_key = RandomArray<32>();
  device->container_ = std::move(container);
  device->lids_ = std::move(lids);
  return device;
}

JID Device::GetJID() const {
  const std::lock_guard lock(mutex_);
  return id_.value_or(JID{});
}

JID Device::GetLID() const {
  const std::lock_guard lock(mutex_);
  return lid_;
}

void Device::SetLID(JID lid) {
  const std::lock_guard lock(mutex_);
  lid_ = std::move(lid);
}

// Replaces all five fields under one lock, so no single accessor sees a half-written value. A
// reader that calls GetJID and then Account locks twice, though, and the change may fall between
// the two. The push name is left alone.
void Device::SetIdentity(Identity identity) {
  const std::lock_guard lock(mutex_);
  id_ = std::move(identity.id);
  lid_ = std::move(identity.lid);
  account_ = std::move(identity.account);
  platform_ = std::move(identity.platform);
  business_name_ = std::move(identity.business_name);
}

std::optional<SignedDeviceIdentity> Device::Account() const {
  const std::lock_guard lock(mutex_);
  return account_;
}

std::string Device::Platform() const {
  const std::lock_guard lock(mutex_);
  return platform_;
}

std::string Device::BusinessName() const {
  const std::lock_guard lock(mutex_);
  return business_name_;
}

void Device::SetBusinessName(std::string name) {
  const std::lock_guard lock(mutex_);
  business_name_ = std::move(name);
}

std::string Device::PushName() const {
  const std::lock_guard lock(mutex_);
  return push_name_;
}

void Device::SetPushName(std::string name) {
  const std::lock_guard lock(mutex_);
  push_name_ = std::move(name);
}

std::int64_t Device::LIDMigrationTimestamp() const {
  const std::lock_guard lock(mutex_);
  return lid_migration_timestamp_;
}

void Device::SetLIDMigrationTimestamp(std::int64_t timestamp) {
  const std::lock_guard lock(mutex_);
  lid_migration_timestamp_ = timestamp;
}

Uuid Device::FacebookUUID() const {
  const std::lock_guard lock(mutex_);
  return facebook_uuid_;
}

void Device::SetFacebookUUID(Uuid uuid) {
  const std::lock_guard lock(mutex_);
  facebook_uuid_ = uuid;
}

// Set by SetAllStores and not cleared by Delete, so a deleted device can still report true; ask
// Deleted() as well.
bool Device::Initialized() const {
  const std::lock_guard lock(mutex_);
  return initialized_;
}

bool Device::Deleted() const {
  const std::lock_guard lock(mutex_);
  return deleted_;
}

std::shared_ptr<AllSessionSpecificStores> Device::Stores() const {
  const std::lock_guard lock(mutex_);
  if (stores_) return stores_;
  // One object shared by all unattached devices, made on the first call that needs it.
  static const auto unattached = std::make_shared<NoopStore>(kErrDeviceNotAttached);
  return unattached;
}

std::shared_ptr<LIDStore> Device::LIDs() const {
  const std::lock_guard lock(mutex_);
  if (lids_) return lids_;
  static const auto unattached = std::make_shared<NoopStore>(kErrDeviceNotAttached);
  return unattached;
}

std::shared_ptr<DeviceContainer> Device::Container() const {
  const std::lock_guard lock(mutex_);
  // Without a container, Save and Delete still have an object to call.
  if (container_) return container_;
  static const auto unattached = std::make_shared<NoopStore>(kErrDeviceNotAttached);
  return unattached;
}

void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  const std::lock_guard lock(mutex_);
  stores_ = std::move(stores);
  initialized_ = true;
}

void Device::SetLIDStore(std::shared_ptr<LIDStore> lids) {
  const std::lock_guard lock(mutex_);
  lids_ = std::move(lids);
}

void Device::SetContainer(std::shared_ptr<DeviceContainer> container) {
  const std::lock_guard lock(mutex_);
  container_ = std::move(container);
}

Result<void> Device::Save(const Context& ctx) {
  if (Deleted()) return Fail(kErrDeviceDeleted);
  // Container() has released the lock by the time PutDevice runs, so the container can read this
  // record through its accessors.
  return Container()->PutDevice(ctx, *this);
}

Result<void> Device::SavePaired(const Context& ctx) {
  if (Deleted()) return Fail(kErrDeviceDeleted);
  return Container()->PutPairedDevice(ctx, *this);
}

Result<void> Device::Delete(const Context& ctx) {
  if (Deleted()) return {};
  // Runs before any field is cleared, so the container still finds the JID on the record, and
  // without the lock, which its calls to the accessors would otherwise deadlock on.
  TRY(Container()->DeleteDevice(ctx, *this));
  static const auto deleted = std::make_shared<NoopStore>(kErrDeviceDeleted);
  const std::lock_guard lock(mutex_);
  id_.reset();
  lid_ = JID{};
  deleted_ = true;
  // Pointers handed out earlier keep the old stores alive and usable; only later calls to Stores()
  // get the refusing one. The LID store and the container stay attached.
  stores_ = deleted;
  return {};
}

// The empty JID for another server is a success, not an error, so callers must check the value
// too. The lookups run without the record's lock, on the shared pointer that LIDs() returns.
Result<JID> Device::GetAltJID(const Context& ctx, const JID& jid) const {
  if (jid.server == kUserServer) return LIDs()->GetLIDForPN(ctx, jid);
  if (jid.server == kLidServer) return LIDs()->GetPNForLID(ctx, jid);
  return JID{};
}

}  // namespace ostrel::tamsel
