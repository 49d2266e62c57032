/*
 * Turns decoded protobuf messages into typed records and writes them to the device's stores in
 * batches. StoreHistoryKeyMaterial hands the parts of a history chunk to the other functions,
 * while StoreLIDSyncMessage starts from raw bytes and decodes them itself. Both routes meet in
 * PutPairs and SaveMigrationTimestamp, so whichever source comes first with a usable migration
 * time decides it. Unusable entries are skipped one by one, and a store failure ends in the log
 * because the writing functions return nothing.
 */
#include "tamsel/messaging/history_store.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tamsel/types/service.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace ostrel::tamsel {
namespace {

namespace hs = WAWebProtobufsHistorySync;

// A plain cast would turn values above the int64 maximum negative, and a negative time counts as
// unset in SaveMigrationTimestamp. Clamping keeps them positive: 2^63 becomes 9223372036854775807.
std::int64_t Saturated(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Folds a failed parse and an empty address into one "nothing", so callers need a single test.
std::optional<JID> ParseChat(std::string_view text) {
  auto jid = ParseJID(text);
  if (!jid || jid->IsEmpty()) return std::nullopt;
  return *std::move(jid);
}

// Who sent a history message that carries a secret; nothing when no sender can be told.
std::optional<JID> HistorySender(const JID& own, const JID& chat,
                                 const WAWebProtobufsWeb::WebMessageInfo& record) {
  // This has to come before the chat test: in a one-to-one chat an own message would otherwise be
  // filed under the other side.
  if (record.key().fromme()) return own;
  // In a one-to-one chat the other side is the chat, whichever address the chat goes by.
  if (chat.server == kUserServer || chat.server == kLidServer) return chat;
  // The key's participant wins over the record's. One that is filled but does not parse does not
  // end the search; the other is still tried.
  for (const std::string* participant : {&record.key().participant(), &record.participant()}) {
    if (participant->empty()) continue;
    if (auto jid = ParseChat(*participant)) return jid;
  }
  return std::nullopt;
}

// Sets the chat database's migration time unless one is known: the first one reported stays.
void SaveMigrationTimestamp(const Context& ctx, Device& device, std::int64_t timestamp,
                            const Logger& log) {
  // Zero doubles as "not known yet", so a message without the field, which reads as 0, stops here
  // and leaves room for a later real time.
  if (device.LIDMigrationTimestamp() != 0 || timestamp <= 0) return;
  device.SetLIDMigrationTimestamp(timestamp);
  if (auto saved = device.Save(ctx); !saved) {
    log.Error("Failed to save chat DB LID migration timestamp",
              {{"lid_migration_timestamp", timestamp}, {"error", saved.error()}});
  } else {
    log.Debug("Saved chat DB LID migration timestamp", {{"lid_migration_timestamp", timestamp}});
  }
}

void PutPairs(const Context& ctx, Device& device, const std::vector<LIDMapping>& pairs,
              std::string_view origin, const Logger& log) {
  // The local pointer keeps the store alive until the write is done. A missing store becomes an
  // error result, so it is logged by the same branch as a failed write.
  const std::shared_ptr<LIDStore> lids = device.LIDs();
  Result<void> stored = lids ? lids->PutManyLIDMappings(ctx, pairs)
                             : Result<void>(Fail("the device has no LID store"));
  if (!stored) {
    log.Error(fmt::format("Failed to store phone number to LID mappings from {}", origin),
              {{"pair_count", pairs.size()}, {"error", stored.error()}});
  } else {
    log.Debug(fmt::format("Stored PN-LID mappings from {}", origin),
              {{"pair_count", pairs.size()}});
  }
}

}  // namespace

void StoreHistoricalMessageSecrets(const Context& ctx, Device& device,
                                   const Repeated<hs::Conversation>& conversations,
                                   const Logger& log) {
  // Own messages are filed under the account's address without its device part, so a lookup must
  // use that form too.
  const JID own = device.GetJID().ToNonAD();
  // Returns before the loop, so privacy tokens are not collected either, although they do not need
  // the own address.
  if (own.IsEmpty()) return;
  std::vector<MessageSecretInsert> secrets;
  std::vector<PrivacyToken> tokens;
  for (const hs::Conversation& conversation : conversations) {
    const std::optional<JID> chat = ParseChat(conversation.id());
    if (!chat) continue;
    // Only chats on the phone-number server get a token stored; one on a group or LID chat is
    // passed over.
    if (chat->server == kUserServer && conversation.has_tctoken()) {
      tokens.push_back(
          {.user = *chat,
           .token = ToBytes(conversation.tctoken()),
           .timestamp = Time::FromUnix(Saturated(conversation.tctokentimestamp())),
           .sender_timestamp = Time::FromUnix(Saturated(conversation.tctokensendertimestamp()))});
    }
    for (const hs::HistorySyncMsg& message : conversation.messages()) {
      const WAWebProtobufsWeb::WebMessageInfo& record = message.message();
      // The id is part of the key a secret is stored under, so a record without one could not be
      // looked up.
      if (!record.has_messagesecret() || record.key().id().empty()) continue;
      if (auto sender = HistorySender(own, *chat, record)) {
        secrets.push_back({.chat = *chat,
                           .sender = *std::move(sender),
                           .id = record.key().id(),
                           .secret = ToBytes(record.messagesecret())});
      }
    }
  }
  // Each kind in one call; none at all makes no call.
  const auto put_all = [&](std::size_t count, std::string_view what, auto put) {
    if (count == 0) return;
    log.Debugf("Storing {} {} in history sync", count, what);
    if (Result<void> stored = put(); !stored) {
      log.Errorf("Failed to store {} in history sync: {}", what, stored.error());
    } else {
      log.Infof("Stored {} {} from history sync", count, what);
    }
  };
  // The two writes are independent: if the secrets fail, that is logged and the tokens are still
  // written.
  put_all(secrets.size(), "message secret keys",
          [&] { return device.MsgSecrets()->PutMessageSecrets(ctx, secrets); });
  put_all(tokens.size(), "privacy tokens",
          [&] { return device.PrivacyTokens()->PutPrivacyTokens(ctx, tokens); });
}

void StoreLIDSyncMessage(const Context& ctx, Device& device, ByteView encoded_payload,
                         const Logger& log) {
  // Read without insisting on every entry's numbers, so that one incomplete entry costs only
  // itself.
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  if (!payload.ParsePartialFromArray(encoded_payload.data(),
                                     static_cast<int>(encoded_payload.size()))) {
    log.Error("Failed to unmarshal LID migration mapping sync payload");
    // A failed parse can leave the payload partly filled; leaving here keeps any of that from
    // being stored.
    return;
  }
  // Done apart from the pairs, so a payload with a time but no usable pair still sets it.
  SaveMigrationTimestamp(ctx, device, Saturated(payload.chatdbmigrationtimestamp()), log);
  std::vector<LIDMapping> pairs;
  for (const auto& mapping : payload.pntolidmappings()) {
    // Presence alone is not enough, since a number can be present and 0. Either case would
    // otherwise produce an address with the user "0".
    if (!mapping.has_pn() || !mapping.has_assignedlid() || mapping.pn() == 0 ||
        mapping.assignedlid() == 0) {
      continue;
    }
    pairs.push_back({.lid = NewJID(std::to_string(mapping.assignedlid()), kLidServer),
                     .pn = NewJID(std::to_string(mapping.pn()), kUserServer)});
  }
  PutPairs(ctx, device, pairs, "sync message", log);
}

void StoreGlobalSettings(const Context& ctx, Device& device, const hs::GlobalSettings& settings,
                         const Logger& log) {
  SaveMigrationTimestamp(ctx, device, settings.chatdblidmigrationtimestamp(), log);
}

void StoreHistoricalPNLIDMappings(const Context& ctx, Device& device,
                                  const Repeated<hs::PhoneNumberToLIDMapping>& mappings,
                                  const Logger& log) {
  std::vector<LIDMapping> pairs;
  for (const hs::PhoneNumberToLIDMapping& mapping : mappings) {
    // Logs both raw strings whichever half failed, so the entry can be recognised.
    const auto fail = [&](std::string_view message) {
      log.Error(message, {{"pn_jid", mapping.pnjid()}, {"lid_jid", mapping.lidjid()}});
    };
    Result<JID> pn = ParseJID(mapping.pnjid());
    if (!pn) {
      fail("Failed to parse phone number from history sync");
      continue;
    }
    if (pn->server == kLegacyUserServer) pn->server = kUserServer;
    Result<JID> lid = ParseJID(mapping.lidjid());
    if (!lid) {
      fail("Failed to parse LID from history sync");
      continue;
    }
    pairs.push_back({.lid = *std::move(lid), .pn = *std::move(pn)});
  }
  PutPairs(ctx, device, pairs, "history sync", log);
}

void StoreHistoryKeyMaterial(
    const Context& ctx, Device& device, const hs::HistorySync& chunk,
    const std::function<void(const Context&, const hs::HistorySync&)>& store_push_names,
    const Logger& log) {
  // The type decides before the content: conversations in a push-name chunk are not read, even
  // when no callback was given.
  if (chunk.synctype() == hs::HistorySync::PUSH_NAME) {
    // Calling an empty std::function throws, so this test is what makes the callback optional.
    if (store_push_names) store_push_names(ctx, chunk);
  } else if (chunk.conversations_size() > 0) {
    StoreHistoricalMessageSecrets(ctx, device, chunk.conversations(), log);
  }
  // Pairs and settings are handled for every chunk type, push names included.
  if (chunk.phonenumbertolidmappings_size() > 0) {
    StoreHistoricalPNLIDMappings(ctx, device, chunk.phonenumbertolidmappings(), log);
  }
  if (chunk.has_globalsettings()) StoreGlobalSettings(ctx, device, chunk.globalsettings(), log);
}

}  // namespace ostrel::tamsel
