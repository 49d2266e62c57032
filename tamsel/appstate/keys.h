#pragma once

// The fixed cryptography of app-state collections: their names, the five working keys that one
// sync key expands into, and the content, index, snapshot and patch MACs. Every byte here is
// fixed by the service and must match what the account's other devices compute.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/appstate/lthash/lthash.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel::appstate {

inline constexpr std::string_view kPatchNameCriticalBlock = "critical_block";
inline constexpr std::string_view kPatchNameCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view kPatchNameRegularHigh = "regular_high";
inline constexpr std::string_view kPatchNameRegular = "regular";
inline constexpr std::string_view kPatchNameRegularLow = "regular_low";
// In the order in which a full synchronisation fetches them.
inline constexpr std::array<std::string_view, 5> kAllPatchNames = {
    kPatchNameCriticalBlock, kPatchNameCriticalUnblockLow, kPatchNameRegularHigh, kPatchNameRegular,
    kPatchNameRegularLow};

// The operations of a mutation, as the schema numbers them.
inline constexpr std::int32_t kOperationSet = 0;
inline constexpr std::int32_t kOperationRemove = 1;

inline constexpr ErrorKind kErrMissingPreviousSetValueOperation{
    "missing value MAC of previous SET operation"};
inline constexpr ErrorKind kErrMismatchingLTHash{"mismatching LTHash"};
inline constexpr ErrorKind kErrMismatchingPatchMAC{"mismatching patch MAC"};
inline constexpr ErrorKind kErrMismatchingContentMAC{"mismatching content MAC"};
inline constexpr ErrorKind kErrMismatchingIndexMAC{"mismatching index MAC"};
inline constexpr ErrorKind kErrKeyNotFound{"didn't find app state key"};
// A value blob too short for what must be sliced from it: its value MAC, or an IV as well.
inline constexpr ErrorKind kErrMalformedValueBlob{"malformed app state value blob"};

using MAC = ByteArray<32>;

// The working keys of one app-state sync key.
struct ExpandedAppStateKeys {
  ByteArray<32> index;             // index MACs
  ByteArray<32> value_encryption;  // AES-256-CBC of values
  ByteArray<32> value_mac;         // content MACs
  ByteArray<32> snapshot_mac;      // snapshot MACs, which also prove a patch's LTHash
  ByteArray<32> patch_mac;         // patch MACs
};

ExpandedAppStateKeys ExpandAppStateKeys(ByteView key_data);

// HMAC-SHA256 over the index's JSON bytes, exactly as they were written.
MAC GenerateIndexMAC(const ExpandedAppStateKeys& keys, ByteView index_json);

// The value MAC that a record's value blob must end with: the first half of HMAC-SHA512 over the
// operation + 1, the key id, `data` (IV and ciphertext) and the key id's length + 1 as 8 bytes.
MAC GenerateContentMAC(std::int32_t operation, ByteView data, ByteView key_id,
                       const ExpandedAppStateKeys& keys);

// Over the collection's hash, its version (8 bytes, big-endian) and its name.
MAC GenerateSnapshotMAC(const lthash::LTHash::Hash& hash, std::uint64_t version,
                        std::string_view name, const ExpandedAppStateKeys& keys);

// Over the patch's snapshot MAC, the value MAC of each of its mutations, the version and the
// name. Fails with kErrMalformedValueBlob when a value blob is too short to hold a value MAC.
Result<MAC> GeneratePatchMAC(const WAServerSync::SyncdPatch& patch, std::string_view name,
                             const ExpandedAppStateKeys& keys, std::uint64_t version);

// The last 32 bytes of the record's value blob, or kErrMalformedValueBlob when it is shorter.
Result<ByteView> ValueMACOf(const WAServerSync::SyncdMutation& mutation);

}  // namespace ostrel::tamsel::appstate
