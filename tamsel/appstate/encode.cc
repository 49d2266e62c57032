#include "tamsel/appstate/encode.h"

#include "base/cipher.h"
#include "base/json/writer.h"
#include "base/random.h"
#include "tamsel/appstate/processor.h"
#include "tamsel/proto/codec.h"

namespace ostrel::tamsel::appstate {
namespace {

using WAWebProtobufSyncAction::SyncActionMessageRange;

// The schema versions of the actions, which receivers read from each record.
constexpr std::int32_t kMuteVersion = 2;
constexpr std::int32_t kPinVersion = 5;
constexpr std::int32_t kArchiveVersion = 3;
constexpr std::int32_t kMarkChatAsReadVersion = 3;

MutationInfo NewPinMutationInfo(const JID& target, bool pin) {
  MutationInfo info{.index = {"pin_v1", target.String()}, .version = kPinVersion};
  info.value.mutable_pinaction()->set_pinned(pin);
  return info;
}

SyncActionMessageRange NewMessageRange(Time last_message_timestamp,
                                       const std::optional<WACommon::MessageKey>& last_message_key,
                                       const Clock& clock) {
  const Time at = last_message_timestamp.IsZero() ? clock.Now() : last_message_timestamp;
  SyncActionMessageRange range;
  range.set_lastmessagetimestamp(at.Unix());
  if (last_message_key) {
    auto* message = range.add_messages();
    *message->mutable_key() = *last_message_key;
    message->set_timestamp(at.Unix());
  }
  return range;
}

}  // namespace

Result<std::string> EncodeIndex(const std::vector<std::string>& index) {
  json::Writer writer;
  writer.BeginArray();
  for (const std::string& element : index) writer.String(element);
  writer.EndArray();
  return std::move(writer).Finish();
}

PatchInfo BuildMuteAbs(const JID& target, bool mute,
                       std::optional<std::int64_t> mute_end_timestamp_ms) {
  if (mute && !mute_end_timestamp_ms) mute_end_timestamp_ms = -1;
  MutationInfo info{.index = {"mute", target.String()}, .version = kMuteVersion};
  auto* action = info.value.mutable_muteaction();
  action->set_muted(mute);
  if (mute_end_timestamp_ms) action->set_muteendtimestamp(*mute_end_timestamp_ms);
  return {.type = std::string(kPatchNameRegularHigh), .mutations = {std::move(info)}};
}

PatchInfo BuildPin(const JID& target, bool pin) {
  return {.type = std::string(kPatchNameRegularLow),
          .mutations = {NewPinMutationInfo(target, pin)}};
}

PatchInfo BuildArchive(const JID& target, bool archive, Time last_message_timestamp,
                       const std::optional<WACommon::MessageKey>& last_message_key,
                       const Clock& clock) {
  MutationInfo info{.index = {"archive", target.String()}, .version = kArchiveVersion};
  auto* action = info.value.mutable_archivechataction();
  action->set_archived(archive);
  *action->mutable_messagerange() =
      NewMessageRange(last_message_timestamp, last_message_key, clock);
  PatchInfo patch{.type = std::string(kPatchNameRegularLow), .mutations = {std::move(info)}};
  if (archive) patch.mutations.push_back(NewPinMutationInfo(target, false));
  return patch;
}

PatchInfo BuildMarkChatAsRead(const JID& target, bool read, Time last_message_timestamp,
                              const std::optional<WACommon::MessageKey>& last_message_key,
                              const Clock& clock) {
  MutationInfo info{.index = {"markChatAsRead", target.String()},
                    .version = kMarkChatAsReadVersion};
  auto* action = info.value.mutable_markchatasreadaction();
  action->set_read(read);
  *action->mutable_messagerange() =
      NewMessageRange(last_message_timestamp, last_message_key, clock);
  return {.type = std::string(kPatchNameRegularLow), .mutations = {std::move(info)}};
}

Result<WAServerSync::SyncdMutation> EncodeMutation(const ExpandedAppStateKeys& keys,
                                                   ByteView key_id, const MutationInfo& info,
                                                   Time timestamp) {
  TRY_ASSIGN_PREFIX(const std::string index, EncodeIndex(info.index),
                    "failed to marshal mutation index");
  WAWebProtobufSyncAction::SyncActionData data;
  data.set_index(index);
  *data.mutable_value() = info.value;
  data.mutable_value()->set_timestamp(timestamp.UnixMillis());
  data.set_padding("");
  data.set_version(info.version);
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(data), "failed to marshal mutation");

  const ByteArray<16> iv = RandomArray<16>();
  TRY_ASSIGN_PREFIX(const Bytes ciphertext, Aes256CbcEncrypt(keys.value_encryption, iv, plaintext),
                    "failed to encrypt mutation");
  Bytes blob = Concat({iv, ciphertext});
  const MAC value_mac = GenerateContentMAC(kOperationSet, blob, key_id, keys);
  Append(blob, value_mac);

  WAServerSync::SyncdMutation mutation;
  mutation.set_operation(kOperationSet);
  WAServerSync::SyncdRecord* record = mutation.mutable_record();
  record->mutable_index()->set_blob(ToString(GenerateIndexMAC(keys, index)));
  record->mutable_value()->set_blob(ToString(blob));
  record->mutable_keyid()->set_id(ToString(key_id));
  return mutation;
}

Result<void> SealPatch(WAServerSync::SyncdPatch& patch, std::string_view name, ByteView key_id,
                       const ExpandedAppStateKeys& keys, const HashState& after) {
  patch.set_snapshotmac(ToString(GenerateSnapshotMAC(after.hash, after.version, name, keys)));
  patch.mutable_keyid()->set_id(ToString(key_id));
  TRY_ASSIGN(const MAC patch_mac, GeneratePatchMAC(patch, name, keys, after.version));
  patch.set_patchmac(ToString(patch_mac));
  return {};
}

Result<std::string> Processor::EncodePatch(const Context& ctx, ByteView key_id,
                                           const HashState& state, const PatchInfo& patch_info) {
  TRY_ASSIGN_PREFIX(const ExpandedAppStateKeys keys, GetAppStateKey(ctx, key_id),
                    "failed to get app state key details with key ID {}", Hex(key_id));
  const Time timestamp = patch_info.timestamp.IsZero() ? clock_.Now() : patch_info.timestamp;

  WAServerSync::SyncdPatch patch;
  for (const MutationInfo& info : patch_info.mutations) {
    TRY_ASSIGN(*patch.add_mutations(), EncodeMutation(keys, key_id, info, timestamp));
  }

  // Earlier values come from the store alone, as no builder sets one index twice in a patch.
  HashState next = state;
  const std::shared_ptr<AppStateStore> store = device_->AppState();
  const HashUpdate update =
      UpdateHash(next, patch.mutations(), [&](ByteView index_mac, std::size_t) {
        return store->GetAppStateMutationMAC(ctx, patch_info.type, index_mac);
      });
  if (!update.warnings.empty()) {
    log_.Warnf("Warnings while updating hash for {} (sending new app state): {}", patch_info.type,
               FormatWarnings(update.warnings));
  }
  if (update.error) return Fail(update.error->Wrap("failed to update state hash"));
  ++next.version;

  TRY(SealPatch(patch, patch_info.type, key_id, keys, next));
  TRY_ASSIGN_PREFIX(std::string encoded, Encode(patch), "failed to marshal compiled patch");
  return encoded;
}

}  // namespace ostrel::tamsel::appstate
