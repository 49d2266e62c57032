/*
 * Turns a recovery blob into stored state in two steps: ParseRecovery unpacks and decodes it, then
 * ProcessRecovery rebuilds the collection's version, hash, MACs and mutations from its records and
 * stores the MACs and state as one step. The mutations are returned for the caller to act on.
 */
#include "tamsel/appstate/recovery.h"

#include "base/compress.h"
#include "base/digest.h"
#include "tamsel/appstate/step.h"
#include "tamsel/proto/codec.h"

namespace ostrel::tamsel::appstate {

Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    ByteView collection_snapshot, bool is_compressed) {
  // Declared outside the branch because the view is pointed at it below; the bytes must live until
  // Decode has read them.
  Bytes inflated;
  if (is_compressed) {
    TRY_PREFIX(CheckHeader(collection_snapshot, Compression::kGzip),
               "failed to start decompressing");
    Result<Bytes> read = Inflate(collection_snapshot, Compression::kGzip, kMaxRecoverySize);
    if (!read) {
      return Fail(read.error().Wrap(read.error().Is(kErrInflateEnd)
                                        ? "failed to close decompress reader"
                                        : "failed to decompress"));
    }
    inflated = *std::move(read);
    collection_snapshot = inflated;
  }
  return Decode<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>(collection_snapshot);
}

Result<std::vector<Mutation>> Processor::ProcessRecovery(
    const Context& ctx,
    const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& recovery) {
  const std::optional<lthash::LTHash::Hash> hash =
      ToArray<lthash::LTHash::kSize>(recovery.collectionlthash());
  if (!hash) return Fail("invalid lthash length: {}", recovery.collectionlthash().size());
  Step step;
  step.state = {.version = recovery.version().version(), .hash = *hash};
  step.mutations.reserve(static_cast<std::size_t>(recovery.mutationrecords_size()));
  // Counts from 1 for the error texts, so the first record is mutation #1. A record that fails
  // returns before StoreStep, leaving nothing of the recovery stored.
  int number = 0;
  for (const auto& record : recovery.mutationrecords()) {
    ++number;
    TRY_ASSIGN_PREFIX(const ExpandedAppStateKeys keys, GetAppStateKey(ctx, record.keyid()),
                      "failed to get key {} for mutation #{}", Hex(record.keyid()), number);
    TRY_ASSIGN_PREFIX(auto index, ParseIndex(record.value().index()),
                      "failed to unmarshal index for mutation #{}", number);
    // The MAC is made from the index's raw bytes, not from the parsed strings, since JSON written
    // anew could differ in its bytes.
    const MAC index_mac = GenerateIndexMAC(keys, record.value().index());
    // When two records share an index, the step keeps the later MAC, while the returned mutations
    // hold both.
    step.AddMAC(index_mac, record.mac());
    step.mutations.push_back(Mutation{
        .key_id = ToBytes(record.keyid()),
        .operation = kOperationSet,
        .action = record.value().has_value() ? std::optional(record.value().value()) : std::nullopt,
        .version = record.value().version(),
        .index = std::move(index),
        .index_mac = ToBytes(index_mac),
        .value_mac = ToBytes(record.mac()),
        .patch_version = step.state.version,
    });
  }
  TRY(StoreStep(ctx, recovery.collectionname(), step, true));
  return std::move(step.mutations);
}

}  // namespace ostrel::tamsel::appstate
