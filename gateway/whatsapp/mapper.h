#pragma once

// Turns the client's events into the channel's domain events, and history-sync blobs into rows of
// the messages table. Keeps no state: calls for one channel may overlap.
//
// Addresses are written in their remote form (a LID becomes the phone-number address that the
// device knows for it, and the device number goes) and, for rows, their bare form (the agent goes
// too). Times from peers saturate into the years 1 to 9999.

#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "gateway/channel/projections.h"
#include "gateway/core/events.h"
#include "tamsel/connection/events.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsHistorySync {
class HistorySync;
}

namespace ostrel::gateway::whatsapp {

// Nothing, or the events that `event` stands for; `device` may be null (no address is resolved
// then). Never fails.
std::vector<DomainEventPtr> MapEvent(std::string_view owner_id, const tamsel::Device* device,
                                     const tamsel::Event& event, const Uuid& channel_id,
                                     const Clock& clock = SystemClock());

// The progress event of an initial or recent history sync; nothing for the other kinds.
std::optional<DomainEventPtr> MapHistorySyncProgress(
    std::string_view owner_id, const WAWebProtobufsHistorySync::HistorySync& blob,
    const Uuid& channel_id, const Clock& clock = SystemClock());

// One row per message of `blob` that has an identifier and content the gateway covers, in blob
// order; their observation times start at `now` and grow by one microsecond per row.
std::vector<projections::Message> BuildHistorySyncMessageRecords(
    const tamsel::Device* device, const WAWebProtobufsHistorySync::HistorySync* blob, Time now,
    const Uuid& channel_id);

// The phone-number address of a LID when the device knows it; otherwise `jid`.
tamsel::JID ResolvePN(const tamsel::Device* device, const tamsel::JID& jid);

}  // namespace ostrel::gateway::whatsapp
