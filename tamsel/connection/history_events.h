#pragma once

// The event of history synchronisation: one chunk of the account's chat history, sent by the
// primary device after pairing and later from time to time. Part of the client's Event set.

#include <memory>

#include "tamsel/proto/forward.h"

namespace ostrel::tamsel::events {

// One decoded chunk, shared with the task that stores its key material at the same time; neither
// changes it. Dispatched from the history loop's own thread, not the node-handling one.
struct HistorySync {
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data;
};

}  // namespace ostrel::tamsel::events
