#pragma once

// Decodes, encodes and recovers app-state collections for one device, with a cache of expanded
// sync keys. Safe to use from several threads at once; only the key cache is shared, and it is
// guarded. One collection must not be decoded or recovered by two calls at once, since both
// write its stored rows: the client serialises its synchronisation runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/appstate/hash_state.h"
#include "tamsel/appstate/keys.h"
#include "tamsel/appstate/patch_list.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}  // namespace WAWebProtobufsSyncdSnapshotRecovery

namespace ostrel::tamsel::appstate {

// What decoding stored: the mutations of every step that was stored, and the state after the last
// of them. With an error, the steps before the failing one stay stored and are in the result.
struct DecodedPatches {
  std::vector<Mutation> mutations;
  HashState state;
  std::optional<Error> error;
};

class Processor {
 public:
  // Reads and writes the stores of `device`; `clock` must outlive the processor.
  Processor(std::shared_ptr<Device> device, Logger log, const Clock& clock = SystemClock());

  // The expanded keys of a sync key, from the cache or else from the store, which is then asked
  // once for the life of the processor. kErrKeyNotFound when the device lacks the key; store
  // errors are passed up unchanged and nothing is cached for them.
  Result<ExpandedAppStateKeys> GetAppStateKey(const Context& ctx, ByteView key_id);

  // The key ids that the list names and the device lacks, each once, in order of first
  // appearance. A store error is logged and the id counted as present.
  std::vector<Bytes> GetMissingKeyIDs(const Context& ctx, const PatchList& list);

  // Replays the snapshot, if any, and then each patch on `initial` (the zero state when there is a
  // snapshot), checking LTHash and MACs when `validate_macs` is set, and stores each step's
  // version, hash and MACs in one transaction before going on to the next.
  DecodedPatches DecodePatches(const Context& ctx, const PatchList& list, HashState initial,
                               bool validate_macs);

  // The serialised patch that takes `state` one version further by `patch`, encrypted and MACed
  // with the sync key `key_id`. Stores nothing.
  Result<std::string> EncodePatch(const Context& ctx, ByteView key_id, const HashState& state,
                                  const PatchInfo& patch);

  // Replaces the stored collection by the recovery's plain records, version and LTHash, in one
  // transaction, and returns the records as mutations. Nothing is decrypted or checked: the records
  // come from the account's own device.
  Result<std::vector<Mutation>> ProcessRecovery(
      const Context& ctx,
      const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& recovery);

 private:
  struct Step;

  Result<Step> DecodeSnapshot(const Context& ctx, const std::string& name,
                              const WAServerSync::SyncdSnapshot& snapshot, const HashState& initial,
                              bool validate_macs);
  Result<Step> DecodePatch(const Context& ctx, const std::string& name,
                           const WAServerSync::SyncdPatch& patch, const HashState& current,
                           bool validate_macs);
  Result<void> ValidateSnapshotMAC(const Context& ctx, const std::string& name,
                                   const HashState& state, ByteView key_id, ByteView expected);
  Result<void> DecodeMutations(const Context& ctx, const Mutations& mutations, Step& step,
                               bool validate_macs);
  Result<Mutation> DecodeMutation(const Context& ctx, const WAServerSync::SyncdMutation& mutation,
                                  int number, bool validate_macs);
  Result<void> StoreStep(const Context& ctx, const std::string& name, const Step& step,
                         bool replace);

  std::shared_ptr<Device> device_;
  Logger log_;
  const Clock& clock_;
  std::mutex key_cache_mutex_;
  std::map<Bytes, ExpandedAppStateKeys> key_cache_;  // guarded by key_cache_mutex_
};

}  // namespace ostrel::tamsel::appstate
