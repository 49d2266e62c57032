// Replaying snapshots and patches on a collection's state, step by step.

#include <unordered_map>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/json/value.h"
#include "tamsel/appstate/step.h"
#include "tamsel/proto/codec.h"

namespace ostrel::tamsel::appstate {
namespace {

constexpr std::size_t kIVSize = 16;
constexpr std::size_t kValueMACSize = 32;

// For each mutation, the position of the nearest earlier one of the same index in the patch.
std::vector<std::optional<std::size_t>> PreviousOfSameIndex(const Mutations& mutations) {
  std::vector<std::optional<std::size_t>> previous(static_cast<std::size_t>(mutations.size()));
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t position = 0; position < previous.size(); ++position) {
    const std::string& index_mac = mutations[static_cast<int>(position)].record().index().blob();
    if (const auto found = last.find(index_mac); found != last.end()) {
      previous[position] = found->second;
    }
    last.insert_or_assign(index_mac, position);
  }
  return previous;
}

}  // namespace

Result<std::vector<std::string>> ParseIndex(std::string_view json_text) {
  TRY_ASSIGN(const json::Value value, json::Parse(json_text));
  if (value.kind() != json::Kind::kArray) {
    return Fail("cannot read a JSON {} as an index", json::KindName(value.kind()));
  }
  std::vector<std::string> index;
  index.reserve(value.items().size());
  for (const json::Value& element : value.items()) {
    if (element.kind() != json::Kind::kString) {
      return Fail("cannot read a JSON {} as an index element", json::KindName(element.kind()));
    }
    index.push_back(element.text());
  }
  return index;
}

DecodedPatches Processor::DecodePatches(const Context& ctx, const PatchList& list,
                                        HashState initial, bool validate_macs) {
  DecodedPatches result{.state = initial};
  std::size_t total = list.snapshot ? static_cast<std::size_t>(list.snapshot->records_size()) : 0;
  for (const auto& patch : list.patches) total += static_cast<std::size_t>(patch.mutations_size());
  result.mutations.reserve(total);

  const auto commit = [&](Result<Step> step) {
    if (step) {
      if (auto stored = StoreStep(ctx, list.name, *step, false); !stored)
        step = Fail(stored.error());
    }
    if (!step) {
      result.error = step.error();
      return false;
    }
    std::ranges::move(step->mutations, std::back_inserter(result.mutations));
    result.state = step->state;
    return true;
  };
  if (list.snapshot &&
      !commit(DecodeSnapshot(ctx, list.name, *list.snapshot, result.state, validate_macs))) {
    return result;
  }
  for (const auto& patch : list.patches) {
    if (!commit(DecodePatch(ctx, list.name, patch, result.state, validate_macs))) break;
  }
  return result;
}

Result<Processor::Step> Processor::DecodeSnapshot(const Context& ctx, const std::string& name,
                                                  const WAServerSync::SyncdSnapshot& snapshot,
                                                  const HashState& initial, bool validate_macs) {
  Step step;
  step.state = initial;
  step.state.version = snapshot.version().version();
  Mutations records;
  records.Reserve(snapshot.records_size());
  for (const auto& record : snapshot.records()) {
    auto* mutation = records.Add();
    mutation->set_operation(kOperationSet);
    *mutation->mutable_record() = record;
  }
  const HashUpdate update = UpdateHash(step.state, records, [](ByteView, std::size_t) {
    return Result<std::optional<Bytes>>(std::nullopt);
  });
  if (update.error) return Fail(update.error->Wrap("failed to update state hash"));
  if (validate_macs) {
    if (auto valid =
            ValidateSnapshotMAC(ctx, name, step.state, snapshot.keyid().id(), snapshot.mac());
        !valid) {
      if (!update.warnings.empty()) {
        log_.Warnf("Warnings while updating hash for {}: {}", name,
                   FormatWarnings(update.warnings));
      }
      return Fail(valid.error().Wrap("failed to verify snapshot"));
    }
  }
  TRY_PREFIX(DecodeMutations(ctx, records, step, validate_macs), "failed to decode snapshot of v{}",
             step.state.version);
  return step;
}

Result<Processor::Step> Processor::DecodePatch(const Context& ctx, const std::string& name,
                                               const WAServerSync::SyncdPatch& patch,
                                               const HashState& current, bool validate_macs) {
  Step step;
  step.state = current;
  step.state.version = patch.version().version();
  const std::shared_ptr<AppStateStore> store = device_->AppState();
  const Mutations& mutations = patch.mutations();
  const std::vector<std::optional<std::size_t>> previous = PreviousOfSameIndex(mutations);
  const HashUpdate update =
      UpdateHash(step.state, mutations,
                 [&](ByteView index_mac, std::size_t position) -> Result<std::optional<Bytes>> {
                   if (const auto earlier = previous[position]) {
                     const auto& mutation = mutations[static_cast<int>(*earlier)];
                     if (mutation.operation() != kOperationSet) return std::nullopt;
                     TRY_ASSIGN(const ByteView value_mac, ValueMACOf(mutation));
                     return ToBytes(value_mac);
                   }
                   return store->GetAppStateMutationMAC(ctx, name, index_mac);
                 });
  const auto invalid = [&](const Error& error) {
    if (!update.warnings.empty()) {
      log_.Warnf("Warnings while updating hash for {}: {}", name, FormatWarnings(update.warnings));
    }
    return Fail(error);
  };
  if (update.error) return invalid(update.error->Wrap("failed to update state hash"));
  if (validate_macs) {
    const ByteView key_id = patch.keyid().id();
    if (auto valid = ValidateSnapshotMAC(ctx, name, step.state, key_id, patch.snapshotmac());
        !valid) {
      return invalid(valid.error());
    }
    TRY_ASSIGN(const ExpandedAppStateKeys keys, GetAppStateKey(ctx, key_id));
    const auto patch_mac = GeneratePatchMAC(patch, name, keys, step.state.version);
    if (!patch_mac) return invalid(patch_mac.error());
    if (!ConstantTimeEqual(*patch_mac, patch.patchmac())) {
      return invalid(Error(kErrMismatchingPatchMAC)
                         .Wrap(fmt::format("failed to verify patch v{}", step.state.version)));
    }
  }
  TRY(DecodeMutations(ctx, mutations, step, validate_macs));
  return step;
}

Result<void> Processor::ValidateSnapshotMAC(const Context& ctx, const std::string& name,
                                            const HashState& state, ByteView key_id,
                                            ByteView expected) {
  TRY_ASSIGN_PREFIX(const ExpandedAppStateKeys keys, GetAppStateKey(ctx, key_id),
                    "failed to get key {} to verify patch v{} MACs", UpperHex(key_id),
                    state.version);
  if (!ConstantTimeEqual(GenerateSnapshotMAC(state.hash, state.version, name, keys), expected)) {
    return Fail(Error(kErrMismatchingLTHash)
                    .Wrap(fmt::format("failed to verify patch v{}", state.version)));
  }
  return {};
}

Result<void> Processor::DecodeMutations(const Context& ctx, const Mutations& mutations, Step& step,
                                        bool validate_macs) {
  step.mutations.reserve(step.mutations.size() + static_cast<std::size_t>(mutations.size()));
  for (int position = 0; position < mutations.size(); ++position) {
    TRY_ASSIGN(Mutation mutation,
               DecodeMutation(ctx, mutations[position], position + 1, validate_macs));
    if (mutation.operation == kOperationRemove) {
      step.RemoveMAC(mutation.index_mac);
    } else if (mutation.operation == kOperationSet) {
      step.AddMAC(mutation.index_mac, mutation.value_mac);
    }
    mutation.patch_version = step.state.version;
    step.mutations.push_back(std::move(mutation));
  }
  return {};
}

Result<Mutation> Processor::DecodeMutation(const Context& ctx,
                                           const WAServerSync::SyncdMutation& mutation, int number,
                                           bool validate_macs) {
  const WAServerSync::SyncdRecord& record = mutation.record();
  const ByteView key_id = record.keyid().id();
  TRY_ASSIGN_PREFIX(const ExpandedAppStateKeys keys, GetAppStateKey(ctx, key_id),
                    "failed to get key {} to decode mutation", UpperHex(key_id));

  const ByteView blob = record.value().blob();
  if (blob.size() < kIVSize + kValueMACSize) {
    return Fail(Error(kErrMalformedValueBlob,
                      fmt::format("value blob of {} bytes holds no IV and value MAC", blob.size()))
                    .Wrap(fmt::format("failed to decrypt mutation #{}", number)));
  }
  const ByteView content = blob.first(blob.size() - kValueMACSize);
  const ByteView value_mac = blob.last(kValueMACSize);
  if (validate_macs &&
      !ConstantTimeEqual(GenerateContentMAC(mutation.operation(), content, key_id, keys),
                         value_mac)) {
    return Fail(Error(kErrMismatchingContentMAC)
                    .Wrap(fmt::format("failed to verify mutation #{}", number)));
  }
  TRY_ASSIGN_PREFIX(
      const Bytes plaintext,
      Aes256CbcDecrypt(keys.value_encryption, content.first(kIVSize), content.subspan(kIVSize)),
      "failed to decrypt mutation #{}", number);
  TRY_ASSIGN_PREFIX(auto data, Decode<WAWebProtobufSyncAction::SyncActionData>(plaintext),
                    "failed to unmarshal mutation #{}", number);

  const ByteView index_mac = record.index().blob();
  if (validate_macs && !ConstantTimeEqual(GenerateIndexMAC(keys, data.index()), index_mac)) {
    return Fail(
        Error(kErrMismatchingIndexMAC).Wrap(fmt::format("failed to verify mutation #{}", number)));
  }
  TRY_ASSIGN_PREFIX(auto index, ParseIndex(data.index()),
                    "failed to unmarshal index of mutation #{}", number);
  return Mutation{
      .key_id = ToBytes(key_id),
      .operation = mutation.operation(),
      .action = data.has_value() ? std::optional(std::move(*data.mutable_value())) : std::nullopt,
      .version = data.version(),
      .index = std::move(index),
      .index_mac = ToBytes(index_mac),
      .value_mac = ToBytes(value_mac),
  };
}

Result<void> Processor::StoreStep(const Context& ctx, const std::string& name, const Step& step,
                                  bool replace) {
  const std::shared_ptr<AppStateStore> store = device_->AppState();
  const std::vector<AppStateMutationMAC> added = step.Added();
  const std::uint64_t version = step.state.version;
  return store->DoAppStateTxn(ctx, [&](const Context& tx) -> Result<void> {
    // A stored version 0 would make every later read fail, and no row already means "never
    // synchronised": such a step leaves the collection to be fetched in full next time.
    if (replace || version == 0) {
      TRY_PREFIX(store->DeleteAppStateVersion(tx, name),
                 "failed to reset app state version in database");
    }
    if (version == 0) return {};
    TRY_PREFIX(store->PutAppStateVersion(tx, name, version, step.state.hash),
               "failed to update app state version in the database");
    TRY_PREFIX(store->DeleteAppStateMutationMACs(tx, name, step.removed),
               "failed to remove deleted mutation MACs from the database");
    TRY_PREFIX(store->PutAppStateMutationMACs(tx, name, version, added),
               "failed to insert added mutation MACs to the database");
    return {};
  });
}

}  // namespace ostrel::tamsel::appstate
