#pragma once

// A collection as the server answers a fetch: an optional snapshot and a page of patches; and the
// decoded mutation that each of their records becomes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "waServerSync/WAServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace ostrel::tamsel::appstate {

struct PatchList {
  std::string name;
  bool has_more_patches = false;
  std::vector<WAServerSync::SyncdPatch> patches;  // in the order of the answer
  std::optional<WAServerSync::SyncdSnapshot> snapshot;
};

// Fetches a blob kept on the media servers and returns its plaintext.
using DownloadExternalFunc =
    std::function<Result<Bytes>(const Context&, const WAServerSync::ExternalBlobReference&)>;

// One decoded record.
struct Mutation {
  Bytes key_id;
  std::int32_t operation = 0;  // kOperationSet or kOperationRemove
  std::optional<WAWebProtobufSyncAction::SyncActionValue> action;
  std::int32_t version = 0;        // the action's schema version
  std::vector<std::string> index;  // the action's name first, then usually a chat address
  Bytes index_mac;
  Bytes value_mac;
  std::uint64_t patch_version = 0;  // of the snapshot or patch that carried it
};

// Reads a "collection" node: its "name" and "has_more_patches", the snapshot reference (fetched
// with `download`, which a snapshot requires) and the "patch" children of "patches", whose external
// mutations are fetched when `download` is given. Fails on the first record that does not decode
// and on missing or malformed attributes.
Result<PatchList> ParsePatchList(const Context& ctx, const Node& collection,
                                 const DownloadExternalFunc& download);

}  // namespace ostrel::tamsel::appstate
