#pragma once

// Changes this device makes to the app state, before they are encoded as a patch, and the
// builders of the chat settings that the gateway changes: mute, pin, archive and read mark.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tamsel/appstate/hash_state.h"
#include "tamsel/appstate/keys.h"
#include "tamsel/types/jid.h"
#include "waCommon/WACommon.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace ostrel::tamsel::appstate {

struct MutationInfo {
  std::vector<std::string> index;                  // the action's name, then the chat address
  std::int32_t version = 0;                        // the action's schema version
  WAWebProtobufSyncAction::SyncActionValue value;  // exactly one action set
};

struct PatchInfo {
  Time timestamp;    // the zero time stands for the moment of encoding
  std::string type;  // the collection
  std::vector<MutationInfo> mutations;
};

// Muting without an end mutes for ever (-1); unmuting without an end leaves the end unset.
PatchInfo BuildMuteAbs(const JID& target, bool mute,
                       std::optional<std::int64_t> mute_end_timestamp_ms);
PatchInfo BuildPin(const JID& target, bool pin);
// Archiving also unpins, as a second mutation. A zero time stands for now.
PatchInfo BuildArchive(const JID& target, bool archive, Time last_message_timestamp,
                       const std::optional<WACommon::MessageKey>& last_message_key,
                       const Clock& clock = SystemClock());
PatchInfo BuildMarkChatAsRead(const JID& target, bool read, Time last_message_timestamp,
                              const std::optional<WACommon::MessageKey>& last_message_key,
                              const Clock& clock = SystemClock());

// The index as every device writes it, compact JSON with <, > and & escaped: these are the exact
// bytes that the index MAC covers.
Result<std::string> EncodeIndex(const std::vector<std::string>& index);

// One SET record of `info` at `timestamp`, encrypted with a fresh IV and MACed as every device of
// the account does. The hash update and the sealing of the patch are the caller's.
Result<WAServerSync::SyncdMutation> EncodeMutation(const ExpandedAppStateKeys& keys,
                                                   ByteView key_id, const MutationInfo& info,
                                                   Time timestamp);

// Adds the key id and the two MACs that prove `patch` and the collection's state `after` it. The
// patch's own version is left as it is: the server numbers the patches it keeps.
Result<void> SealPatch(WAServerSync::SyncdPatch& patch, std::string_view name, ByteView key_id,
                       const ExpandedAppStateKeys& keys, const HashState& after);

}  // namespace ostrel::tamsel::appstate
