#pragma once

// A collection's whole content in plain form, as the account's primary device sends it to
// recover from a fatal app-state error. Processor::ProcessRecovery stores it.

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace ostrel::tamsel::appstate {

// Far beyond the largest collection an account holds; a stream that inflates further is refused.
inline constexpr std::size_t kMaxRecoverySize = 64 << 20;

// The recovery in `collection_snapshot`, a gzip stream when `is_compressed` is set. A stream
// fails with "failed to start decompressing: ..." when its header is bad, with "failed to
// decompress: ..." when it breaks or inflates too far, and with "failed to close decompress
// reader: ..." when only releasing the decompressor failed.
Result<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery> ParseRecovery(
    ByteView collection_snapshot, bool is_compressed);

}  // namespace ostrel::tamsel::appstate
