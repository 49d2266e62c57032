#pragma once

// For tests and benchmarks of app state: a paired device on a database of its own, and records
// made as another device of the account makes them.

#include <memory>
#include <string>
#include <string_view>

#include "base/cipher.h"
#include "base/digest.h"
#include "tamsel/appstate/keys.h"
#include "tamsel/appstate/processor.h"
#include "tamsel/proto/codec.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/types/service.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::appstate::test {

using ostrel::test::Must;

inline const Bytes kKeyA = {0, 0, 0, 0, 0x17, 0x2a};
inline const Bytes kKeyB = {0, 0, 0, 0, 0x17, 0x2b};

inline Bytes KeyData(ByteView key_id) { return ToBytes(Sha256(key_id)); }
inline ExpandedAppStateKeys KeysOf(ByteView key_id) { return ExpandAppStateKeys(KeyData(key_id)); }

inline JID Chat(int number) {
  return JID{.user = fmt::format("49155{:07}", number), .server = std::string(kUserServer)};
}

// A device "100:7" whose own processor and stores sit on a fresh database. `user` tells two
// devices on one database apart.
class TestAccount {
 public:
  explicit TestAccount(std::string user = "100")
      : pool_(Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}))) {
    container_ = Must(sqlstore::Container::NewWithDB(*pool_, "sqlite3", {}));
    Must(container_->Upgrade({}));
    device_ = container_->NewDevice();
    device_->SetIdentity(
        {.id = JID{.user = std::move(user), .device = 7, .server = std::string(kUserServer)},
         .account = SignedDeviceIdentity{.details = Bytes(8, 1),
                                         .account_signature_key = Bytes(32, 2),
                                         .account_signature = Bytes(64, 3),
                                         .device_signature = Bytes(64, 4)}});
    Must(container_->PutDevice({}, *device_));
    processor_ = std::make_unique<Processor>(device_, Logger());
  }

  void AddKey(ByteView key_id, std::int64_t timestamp = 1) {
    Must(device_->AppStateKeys()->PutAppStateSyncKey(
        {}, key_id, {.data = KeyData(key_id), .fingerprint = {}, .timestamp = timestamp}));
  }

  AppStateStore& store() { return *device_->AppState(); }
  const std::shared_ptr<Device>& device() const { return device_; }
  Processor& processor() { return *processor_; }
  sql::Pool& pool() { return *pool_; }

  std::int64_t MACRows(std::string_view name) {
    return Must(pool_->QueryRow<std::int64_t>(
                    {}, "SELECT count(*) FROM tamsel_app_state_mutation_macs WHERE name = ?1",
                    std::string(name)))
        .value();
  }

 private:
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<Processor> processor_;
};

// A record as the account's other devices encrypt and MAC it, with a fixed IV.
inline WAServerSync::SyncdMutation MakeMutation(
    ByteView key_id, std::int32_t operation, std::string_view index_json,
    const WAWebProtobufSyncAction::SyncActionValue& value) {
  const ExpandedAppStateKeys keys = KeysOf(key_id);
  WAWebProtobufSyncAction::SyncActionData data;
  data.set_index(std::string(index_json));
  *data.mutable_value() = value;
  data.set_version(5);
  const Bytes iv(16, 9);
  Bytes blob = Concat({iv, Must(Aes256CbcEncrypt(keys.value_encryption, iv, Must(Encode(data))))});
  Append(blob, GenerateContentMAC(operation, blob, key_id, keys));
  WAServerSync::SyncdMutation mutation;
  mutation.set_operation(operation);
  mutation.mutable_record()->mutable_index()->set_blob(
      ToString(GenerateIndexMAC(keys, index_json)));
  mutation.mutable_record()->mutable_value()->set_blob(ToString(blob));
  mutation.mutable_record()->mutable_keyid()->set_id(ToString(key_id));
  return mutation;
}

inline WAServerSync::SyncdMutation PinMutation(ByteView key_id, int chat, bool pinned = true,
                                               std::int32_t operation = kOperationSet) {
  WAWebProtobufSyncAction::SyncActionValue value;
  value.set_timestamp(1'700'000'000'000);
  value.mutable_pinaction()->set_pinned(pinned);
  return MakeMutation(key_id, operation, fmt::format(R"(["pin_v1","{}"])", Chat(chat).String()),
                      value);
}

// Adds the version, key id and both MACs that the sender computes over `patch` on `state`, which
// becomes the state after it.
inline void Seal(WAServerSync::SyncdPatch& patch, std::string_view name, ByteView key_id,
                 HashState& state, const std::vector<Bytes>& removed_value_macs = {}) {
  std::vector<ByteView> added, removed(removed_value_macs.begin(), removed_value_macs.end());
  for (const auto& mutation : patch.mutations()) {
    if (mutation.operation() == kOperationSet) added.push_back(ValueMACOf(mutation).value());
  }
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(state.hash, removed, added);
  ++state.version;
  const ExpandedAppStateKeys keys = KeysOf(key_id);
  patch.mutable_version()->set_version(state.version);
  patch.mutable_keyid()->set_id(ToString(key_id));
  patch.set_snapshotmac(ToString(GenerateSnapshotMAC(state.hash, state.version, name, keys)));
  patch.set_patchmac(ToString(Must(GeneratePatchMAC(patch, name, keys, state.version))));
}

// A snapshot of `count` pins under `key_id`, with its MAC.
inline WAServerSync::SyncdSnapshot MakeSnapshot(ByteView key_id, std::string_view name,
                                                std::uint64_t version, int count) {
  WAServerSync::SyncdSnapshot snapshot;
  snapshot.mutable_version()->set_version(version);
  snapshot.mutable_keyid()->set_id(ToString(key_id));
  HashState state{.version = version};
  std::vector<Bytes> value_macs;
  for (int chat = 0; chat < count; ++chat) {
    auto mutation = PinMutation(key_id, chat);
    value_macs.push_back(ToBytes(Must(ValueMACOf(mutation))));
    *snapshot.add_records() = std::move(*mutation.mutable_record());
  }
  const std::vector<ByteView> added(value_macs.begin(), value_macs.end());
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(state.hash, {}, added);
  snapshot.set_mac(ToString(GenerateSnapshotMAC(state.hash, version, name, KeysOf(key_id))));
  return snapshot;
}

}  // namespace ostrel::tamsel::appstate::test
