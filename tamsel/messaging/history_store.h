#pragma once

// Keeps the key material that the primary device hands this one with its chat history and its
// protocol messages: message secrets, privacy tokens, phone-number-to-LID pairs and the time the
// chat database moved to LIDs. Each step logs its own failure and never fails its caller: the
// history chunk or message is handed on all the same.

#include <functional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/log.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsHistorySync {
class Conversation;
class GlobalSettings;
class HistorySync;
class PhoneNumberToLIDMapping;
}  // namespace WAWebProtobufsHistorySync

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace ostrel::tamsel {

template <typename Element>
using Repeated = google::protobuf::RepeatedPtrField<Element>;

// Secrets of the chunk's messages, under (chat, sender, id), and the privacy tokens of its
// one-to-one chats. Nothing before pairing.
void StoreHistoricalMessageSecrets(
    const Context& ctx, Device& device,
    const Repeated<WAWebProtobufsHistorySync::Conversation>& conversations, const Logger& log);

// The pairs the phone sends when the account moves to LIDs, and the migration time if none is
// known yet. Entries without both numbers are left out: a missing number is no address.
void StoreLIDSyncMessage(const Context& ctx, Device& device, ByteView encoded_payload,
                         const Logger& log);

// The migration time of the history's global settings, if none is known yet.
void StoreGlobalSettings(const Context& ctx, Device& device,
                         const WAWebProtobufsHistorySync::GlobalSettings& settings,
                         const Logger& log);

void StoreHistoricalPNLIDMappings(
    const Context& ctx, Device& device,
    const Repeated<WAWebProtobufsHistorySync::PhoneNumberToLIDMapping>& mappings,
    const Logger& log);

// Everything a chunk carries, in order: push names (a chunk of that type, through
// `store_push_names`) or else message secrets and tokens, then LID pairs, then global settings.
void StoreHistoryKeyMaterial(
    const Context& ctx, Device& device, const WAWebProtobufsHistorySync::HistorySync& chunk,
    const std::function<void(const Context&, const WAWebProtobufsHistorySync::HistorySync&)>&
        store_push_names,
    const Logger& log);

}  // namespace ostrel::tamsel
