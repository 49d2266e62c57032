#include "tamsel/store/sql/container.h"

#include <cctype>

#include "tamsel/store/sql/sql_store.h"
#include "tamsel/store/sql/upgrades.h"

namespace ostrel::tamsel::sqlstore {
namespace {

constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
    "adv_device_sig, platform, business_name, push_name, facebook_uuid, lid_migration_ts";

// The columns of kDeviceColumns, as read.
#define DEVICE_ROW_TYPES                                                                           \
  std::string, std::optional<std::string>, std::int64_t, Bytes, Bytes, Bytes, std::int64_t, Bytes, \
      Bytes, Bytes, Bytes, Bytes, Bytes, std::string, std::string, std::string,                    \
      std::optional<std::string>, std::int64_t

template <std::size_t N>
Result<ByteArray<N>> Exactly(const Bytes& bytes) {
  const std::optional<ByteArray<N>> array = ToArray<N>(bytes);
  if (!array) return Fail(kErrInvalidLength);
  return *array;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

}  // namespace

struct Container::Row : std::tuple<DEVICE_ROW_TYPES> {
  Row(std::tuple<DEVICE_ROW_TYPES> columns) : tuple(std::move(columns)) {}
};

Result<std::shared_ptr<Container>> Container::NewWithDB(sql::Pool& pool, std::string_view dialect,
                                                        Logger log, const Clock& clock) {
  const std::string name = Lowered(dialect);
  if (!name.starts_with("sqlite") && !name.starts_with("litestream")) {
    return Fail(kErrUnknownDialect, "unknown dialect '{}': only SQLite is supported", dialect);
  }
  return std::make_shared<Container>(Private{}, pool, std::move(log), clock);
}

Container::Container(Private, sql::Pool& pool, Logger log, const Clock& clock)
    : pool_(pool),
      log_(std::move(log)),
      clock_(clock),
      lid_map_(std::make_shared<CachedLIDMap>(pool, log_.Sub("LIDMap"))) {}

Result<void> Container::Upgrade(const Context& ctx) {
  TRY_ASSIGN_PREFIX(const auto enabled, pool_.QueryRow<bool>(ctx, "PRAGMA foreign_keys"),
                    "failed to check if foreign keys are enabled");
  if (!enabled.value_or(false)) return Fail(kErrForeignKeysOff);
  TRY(sqlstore::Upgrade(ctx, pool_));
  return sqlstore::EnsureLookupIndexes(ctx, pool_);
}

std::shared_ptr<Device> Container::NewDevice() {
  return Device::New(log_, shared_from_this(), lid_map_);
}

void Container::Attach(Device& device) {
  device.SetAllStores(std::make_shared<SQLStore>(pool_, device.GetJID().String(), log_, clock_));
  device.SetLIDStore(lid_map_);
  device.SetContainer(shared_from_this());
}

Result<std::shared_ptr<Device>> Container::Read(const Row& row) {
  const auto& [jid, lid, registration_id, noise_key, identity_key, signed_pre_key,
               signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig,
               adv_account_sig_key, adv_device_sig, platform, business_name, push_name,
               facebook_uuid, lid_migration_ts] = static_cast<const Row::tuple&>(row);
  auto device = std::make_shared<Device>();
  device->log = log_;
  TRY_ASSIGN(const auto noise, Exactly<32>(noise_key));
  TRY_ASSIGN(const auto identity, Exactly<32>(identity_key));
  TRY_ASSIGN(const auto signed_private, Exactly<32>(signed_pre_key));
  TRY_ASSIGN(const auto signature, Exactly<64>(signed_pre_key_sig));
  TRY_ASSIGN(device->adv_secret_key, Exactly<32>(adv_key));
  device->noise_key = NewKeyPairFromPrivateKey(noise);
  device->identity_key = NewKeyPairFromPrivateKey(identity);
  device->signed_pre_key = PreKey{.pair = NewKeyPairFromPrivateKey(signed_private),
                                  .key_id = static_cast<std::uint32_t>(signed_pre_key_id),
                                  .signature = signature};
  device->registration_id = static_cast<std::uint32_t>(registration_id);
  TRY_ASSIGN_PREFIX(JID own, ParseJID(jid), "failed to scan session");
  JID own_lid;
  if (lid) {
    TRY_ASSIGN_PREFIX(own_lid, ParseJID(*lid), "failed to scan session");
  }
  device->SetIdentity({.id = std::move(own),
                       .lid = std::move(own_lid),
                       .account = SignedDeviceIdentity{.details = adv_details,
                                                       .account_signature_key = adv_account_sig_key,
                                                       .account_signature = adv_account_sig,
                                                       .device_signature = adv_device_sig},
                       .platform = platform,
                       .business_name = business_name});
  device->SetPushName(push_name);
  device->SetLIDMigrationTimestamp(lid_migration_ts);
  if (facebook_uuid) {
    TRY_ASSIGN_PREFIX(const Uuid uuid, Uuid::Parse(*facebook_uuid), "failed to scan session");
    device->SetFacebookUUID(uuid);
  }
  Attach(*device);
  return device;
}

Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const Context& ctx) {
  TRY_ASSIGN_PREFIX(const auto rows,
                    (pool_.Query<DEVICE_ROW_TYPES>(
                        ctx, fmt::format("SELECT {} FROM tamsel_device", kDeviceColumns))),
                    "failed to query sessions");
  std::vector<std::shared_ptr<Device>> devices;
  for (const auto& row : rows) {
    Result<std::shared_ptr<Device>> device = Read(row);
    if (!device) {
      return Fail(Error::WithDetail(device.error().text(), ReadBeforeError{std::move(devices)})
                      .CausedBy(device.error()));
    }
    devices.push_back(*std::move(device));
  }
  return devices;
}

std::vector<std::shared_ptr<Device>> DevicesRead(
    const Result<std::vector<std::shared_ptr<Device>>>& listed) {
  if (listed) return *listed;
  if (const auto* before = listed.error().As<ReadBeforeError>()) return before->devices;
  return {};
}

Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Context& ctx) {
  TRY_ASSIGN(std::vector<std::shared_ptr<Device>> devices, GetAllDevices(ctx));
  if (devices.empty()) return NewDevice();
  return std::move(devices.front());
}

Result<std::shared_ptr<Device>> Container::GetDevice(const Context& ctx, const JID& jid) {
  TRY_ASSIGN(const auto row,
             pool_.QueryRow<DEVICE_ROW_TYPES>(
                 ctx, fmt::format("SELECT {} FROM tamsel_device WHERE jid = ?1", kDeviceColumns),
                 jid.String()));
  if (!row) return std::shared_ptr<Device>();
  return Read(*row);
}

Result<void> Container::PutDevice(const Context& ctx, Device& device) {
  const JID jid = device.GetJID();
  if (jid.IsEmpty()) return Fail(kErrDeviceIDMustBeSet);
  const std::optional<SignedDeviceIdentity> account = device.Account();
  if (!account) return Fail("device {} has no signed identity to store", jid);
  const JID lid = device.GetLID();
  std::optional<std::string> lid_text;
  if (!lid.IsEmpty()) lid_text = lid.String();
  std::optional<std::string> facebook_uuid;
  if (!device.FacebookUUID().IsZero()) facebook_uuid = device.FacebookUUID().String();
  if (!device.signed_pre_key.signature) return Fail("device {} has an unsigned pre-key", jid);

  TRY(pool_.Exec(
      ctx,
      fmt::format("INSERT INTO tamsel_device ({}) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                  "?18) ON CONFLICT (jid) DO UPDATE SET lid = excluded.lid, "
                  "platform = excluded.platform, business_name = excluded.business_name, "
                  "push_name = excluded.push_name, lid_migration_ts = excluded.lid_migration_ts",
                  kDeviceColumns),
      jid.String(), lid_text, std::int64_t{device.registration_id}, device.noise_key.priv,
      device.identity_key.priv, device.signed_pre_key.pair.priv, device.signed_pre_key.key_id,
      *device.signed_pre_key.signature, device.adv_secret_key, account->details,
      account->account_signature, account->account_signature_key, account->device_signature,
      device.Platform(), device.BusinessName(), device.PushName(), facebook_uuid,
      device.LIDMigrationTimestamp()));
  // Only a written device gets its stores, so one whose save failed stays unpaired. Stores of
  // another JID (or none, after an undone pairing) are replaced.
  const auto* stores = dynamic_cast<const SQLStore*>(device.Stores().get());
  if (!device.Initialized() || !stores || stores->jid() != jid.String()) Attach(device);
  return {};
}

Result<void> Container::DeleteDevice(const Context& ctx, Device& device) {
  const JID jid = device.GetJID();
  if (jid.IsEmpty()) return Fail(kErrDeviceIDMustBeSet);
  return pool_.Exec(ctx, "DELETE FROM tamsel_device WHERE jid = ?1", jid.String());
}

Result<void> Container::PutPairedDevice(const Context& ctx, Device& device) {
  return Transact(ctx, [&](const Context& tx) -> Result<void> {
    TRY(DeleteDevice(tx, device));
    return PutDevice(tx, device);
  });
}

Result<void> Container::Transact(const Context& ctx,
                                 const std::function<Result<void>(const Context&)>& work) {
  return pool_.Transact(ctx, work);
}

#undef DEVICE_ROW_TYPES

}  // namespace ostrel::tamsel::sqlstore
