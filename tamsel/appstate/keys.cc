#include "tamsel/appstate/keys.h"

#include <algorithm>

#include "base/digest.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel::appstate {
namespace {

constexpr std::string_view kMutationKeysInfo = "WhatsApp Mutation Keys";
constexpr std::size_t kValueMACSize = 32;

ByteArray<32> Slice(const Bytes& bytes, std::size_t part) {
  ByteArray<32> key;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(part * 32), 32, key.begin());
  return key;
}

}  // namespace

ExpandedAppStateKeys ExpandAppStateKeys(ByteView key_data) {
  const Bytes expanded = HkdfSha256(key_data, {}, kMutationKeysInfo, 5 * 32);
  return {.index = Slice(expanded, 0),
          .value_encryption = Slice(expanded, 1),
          .value_mac = Slice(expanded, 2),
          .snapshot_mac = Slice(expanded, 3),
          .patch_mac = Slice(expanded, 4)};
}

MAC GenerateIndexMAC(const ExpandedAppStateKeys& keys, ByteView index_json) {
  return HmacSha256(keys.index, index_json);
}

MAC GenerateContentMAC(std::int32_t operation, ByteView data, ByteView key_id,
                       const ExpandedAppStateKeys& keys) {
  const std::uint8_t operation_byte = static_cast<std::uint8_t>(operation + 1);
  const ByteArray<8> key_id_length = BigEndian<8>(key_id.size() + 1);
  const ByteArray<64> mac =
      HmacSha512(keys.value_mac, {ByteView(&operation_byte, 1), key_id, data, key_id_length});
  MAC first_half;
  std::copy_n(mac.begin(), first_half.size(), first_half.begin());
  return first_half;
}

MAC GenerateSnapshotMAC(const lthash::LTHash::Hash& hash, std::uint64_t version,
                        std::string_view name, const ExpandedAppStateKeys& keys) {
  return HmacSha256(keys.snapshot_mac, {hash, BigEndian<8>(version), name});
}

Result<MAC> GeneratePatchMAC(const WAServerSync::SyncdPatch& patch, std::string_view name,
                             const ExpandedAppStateKeys& keys, std::uint64_t version) {
  HmacSha256Stream mac(keys.patch_mac);
  mac.Update(patch.snapshotmac());
  for (const WAServerSync::SyncdMutation& mutation : patch.mutations()) {
    TRY_ASSIGN(const ByteView value_mac, ValueMACOf(mutation));
    mac.Update(value_mac);
  }
  mac.Update(BigEndian<8>(version));
  mac.Update(name);
  return mac.Finish();
}

Result<ByteView> ValueMACOf(const WAServerSync::SyncdMutation& mutation) {
  const ByteView blob = mutation.record().value().blob();
  if (blob.size() < kValueMACSize) {
    return Fail(kErrMalformedValueBlob, "value blob of {} bytes has no value MAC", blob.size());
  }
  return blob.last(kValueMACSize);
}

}  // namespace ostrel::tamsel::appstate
