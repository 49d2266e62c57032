/*
 * Turns a collection node into a PatchList by decoding protobuf messages from the byte contents of
 * its children. A snapshot is carried as a reference and needs a download and a second decode,
 * while a patch is carried inline and has at most its mutations replaced by a download. The first
 * failure ends the parse, so the caller gets a whole list or an error.
 */
#include "tamsel/appstate/patch_list.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/proto/codec.h"

namespace ostrel::tamsel::appstate {
namespace {

Result<std::optional<WAServerSync::SyncdSnapshot>> ParseSnapshot(
    const Context& ctx, const Node& collection, const DownloadExternalFunc& download) {
  const auto [node, found] = collection.GetOptionalChildByTag({"snapshot"});
  // No snapshot is a success with an empty value, and `download` may then be null.
  if (!found) return std::nullopt;
  const std::optional<ByteView> content = node->BytesContent();
  if (!content) return std::nullopt;
  TRY_ASSIGN_PREFIX(const auto reference, Decode<WAServerSync::ExternalBlobReference>(*content),
                    "failed to unmarshal snapshot");
  // Calling an empty std::function would throw, so its absence is turned into an error first.
  if (!download) return Fail("failed to download external mutations: no download function given");
  TRY_ASSIGN_PREFIX(const Bytes blob, download(ctx, reference),
                    "failed to download external mutations");
  TRY_ASSIGN_PREFIX(auto snapshot, Decode<WAServerSync::SyncdSnapshot>(blob),
                    "failed to unmarshal mutation list");
  return snapshot;
}

Result<std::vector<WAServerSync::SyncdPatch>> ParsePatches(const Context& ctx,
                                                           const Node& collection,
                                                           const DownloadExternalFunc& download) {
  std::vector<WAServerSync::SyncdPatch> patches;
  const auto [node, found] = collection.GetOptionalChildByTag({"patches"});
  if (!found) return patches;
  int position = 0;
  for (const Node& child : node->GetChildren()) {
    // Counted before the skip below: after an "other" child and a "patch" without bytes, the next
    // patch is #3.
    ++position;
    const std::optional<ByteView> content = child.BytesContent();
    if (child.tag != "patch" || !content) continue;
    TRY_ASSIGN_PREFIX(auto patch, Decode<WAServerSync::SyncdPatch>(*content),
                      "failed to unmarshal patch #{}", position);
    if (patch.has_externalmutations() && download) {
      TRY_ASSIGN_PREFIX(const Bytes blob, download(ctx, patch.externalmutations()),
                        "failed to download external mutations");
      TRY_ASSIGN_PREFIX(auto list, Decode<WAServerSync::SyncdMutations>(blob),
                        "failed to unmarshal mutation list");
      // An empty download would otherwise overwrite the patch's own mutations with nothing.
      if (list.mutations().empty()) return Fail("didn't get any mutations from download");
      *patch.mutable_mutations() = std::move(*list.mutable_mutations());
    }
    patches.push_back(std::move(patch));
  }
  return patches;
}

}  // namespace

Result<PatchList> ParsePatchList(const Context& ctx, const Node& collection,
                                 const DownloadExternalFunc& download) {
  PatchList list;
  TRY_ASSIGN(list.snapshot, ParseSnapshot(ctx, collection, download));
  TRY_ASSIGN(list.patches, ParsePatches(ctx, collection, download));
  AttrUtility attrs = AttrGetter(collection);
  list.name = attrs.String("name");
  list.has_more_patches = attrs.OptionalBool("has_more_patches");
  // The reads above return plain values and leave their failures in `attrs`, so this has to follow
  // the last of them.
  TRY(attrs.Error());
  return list;
}

}  // namespace ostrel::tamsel::appstate
