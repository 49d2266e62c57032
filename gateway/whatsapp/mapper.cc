#include "gateway/whatsapp/mapper.h"

#include <limits>

#include "base/json/fields.h"
#include "base/overloaded.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/whatsapp/content.h"
#include "gateway/whatsapp/jid_text.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace hs = WAWebProtobufsHistorySync;

std::string RemoteForm(const tamsel::Device* device, const tamsel::JID& jid) {
  return StripDeviceSuffix(ResolvePN(device, jid).String());
}

std::string BareForm(const tamsel::Device* device, const tamsel::JID& jid) {
  return StripDeviceSuffix(ResolvePN(device, jid).ToNonAD().String());
}

// A peer's seconds since 1970, which may be any 64-bit number.
Time FromPeerSeconds(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Time::FromUnix(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

template <typename Record>
json::RawJson Compact(const Record& record) {
  return {json::Encode(record).value_or("")};
}

std::vector<DomainEventPtr> MapMessage(std::string_view owner_id, const tamsel::Device* device,
                                       const tamsel::events::Message& event, const Uuid& channel_id,
                                       const Clock& clock) {
  MessageContent content = ExtractMessageContent(event.message);
  if (!content.document) return {};
  const tamsel::MessageSource& source = event.info.source;
  if (source.chat.server == tamsel::kBroadcastServer) return {};

  // Both payloads carry the same fields; the received one adds who wrote it and how it came.
  Time occurred = Time::FromUnix(event.info.timestamp.Unix());
  auto fill = [&](auto& payload) {
    payload.channel_id = channel_id;
    payload.message_id = event.info.id;
    payload.internal_message_id = Uuid::Random();
    payload.remote_id = RemoteForm(device, source.chat);
    payload.sender_id = RemoteForm(device, source.sender);
    payload.is_group = source.is_group;
    payload.timestamp = occurred.Unix();
    payload.occurred_at = occurred;
    payload.observed_at = clock.Now();
    payload.message_type = content.type;
    payload.content = {*content.document};
    payload.platform = std::string(wire::kPlatformWhatsApp);
    payload.owner_id = std::string(owner_id);
  };
  if (source.is_from_me) {
    ChannelMessageSentPayload payload;
    fill(payload);
    payload.platform_data =
        Compact(WhatsAppChannelMessageSentPlatformData{.is_group = source.is_group});
    return {MakeEvent(event_names::kMessageSent, channel_id, std::string(owner_id),
                      std::move(payload), clock)};
  }
  wire::ChannelMessageReceivedPayload payload;
  fill(payload);
  payload.from_me = false;
  payload.author = std::string(wire::kMessageAuthorHuman);
  payload.platform_data = Compact(WhatsAppChannelMessageReceivedPlatformData{
      .is_ephemeral = event.is_ephemeral,
      .is_view_once = event.is_view_once || event.is_view_once_v2,
      .is_group = source.is_group,
      .push_name = event.info.push_name});
  return {MakeEvent(event_names::kMessageReceived, channel_id, std::string(owner_id),
                    std::move(payload), clock)};
}

std::optional<projections::Message> BuildHistoryMessageRecord(
    const tamsel::Device* device, const std::string& remote_id,
    const WAWebProtobufsWeb::WebMessageInfo& info, Time now, Time observed,
    const Uuid& channel_id) {
  if (!info.has_key() || info.key().id().empty()) return std::nullopt;
  MessageContent content = ExtractMessageContent(info.has_message() ? &info.message() : nullptr);
  if (!content.document) return std::nullopt;
  const bool from_me = info.key().fromme();

  std::string sender;
  // The author of a group message is its participant: the info's, else the key's.
  for (const std::string* participant : {&info.participant(), &info.key().participant()}) {
    if (participant->empty()) continue;
    auto jid = tamsel::ParseJID(*participant);
    if (jid && !jid->server.empty()) {
      sender = BareForm(device, *jid);
      break;
    }
  }
  if (sender.empty()) {
    sender = remote_id;
    if (from_me && device != nullptr && device->HasID())
      sender = BareForm(device, device->GetJID());
  }

  Time occurred = info.has_messagetimestamp() ? FromPeerSeconds(info.messagetimestamp()) : now;
  projections::Message row;
  row.id = Uuid::Random().String();
  row.channel_id = channel_id.String();
  row.remote_id = remote_id;
  row.platform_message_id = info.key().id();
  row.direction = std::string(from_me ? wire::kDirectionSent : wire::kDirectionReceived);
  row.platform = std::string(wire::kPlatformWhatsApp);
  row.sender_remote_id = std::move(sender);
  row.content = std::move(*content.document);
  row.occurred_at = occurred;
  row.observed_at = observed;
  row.delivered_at = occurred;
  return row;
}

}  // namespace

tamsel::JID ResolvePN(const tamsel::Device* device, const tamsel::JID& jid) {
  if (device == nullptr || jid.server != tamsel::kLidServer) return jid;
  auto alt = device->GetAltJID(Context(), jid);
  if (alt && !alt->server.empty()) return *alt;
  return jid;
}

std::vector<DomainEventPtr> MapEvent(std::string_view owner_id, const tamsel::Device* device,
                                     const tamsel::Event& event, const Uuid& channel_id,
                                     const Clock& clock) {
  auto owner = std::string(owner_id);
  auto platform = std::string(wire::kPlatformWhatsApp);
  auto disconnected = [&] {
    return std::vector<DomainEventPtr>{
        MakeEvent(event_names::kGatewayDisconnected, channel_id, owner,
                  wire::ChannelDisconnectedPayload{
                      .channel_id = channel_id, .platform = platform, .owner_id = owner},
                  clock)};
  };
  return std::visit(
      Overloaded{
          [&](const tamsel::events::Message& message) {
            return MapMessage(owner_id, device, message, channel_id, clock);
          },
          [&](const tamsel::events::Connected&) {
            return std::vector<DomainEventPtr>{
                MakeEvent(event_names::kGatewayConnected, channel_id, owner,
                          wire::ChannelConnectedPayload{
                              .channel_id = channel_id, .platform = platform, .owner_id = owner},
                          clock)};
          },
          [&](const tamsel::events::Disconnected&) { return disconnected(); },
          [&](const tamsel::events::StreamReplaced&) { return disconnected(); },
          [&](const tamsel::events::LoggedOut& logged_out) {
            return std::vector<DomainEventPtr>{
                MakeEvent(event_names::kGatewayLoggedOut, channel_id, owner,
                          wire::ChannelLoggedOutPayload{.channel_id = channel_id,
                                                        .reason = logged_out.reason.String(),
                                                        .platform = platform,
                                                        .owner_id = owner},
                          clock)};
          },
          [](const auto&) { return std::vector<DomainEventPtr>{}; },
      },
      event);
}

std::optional<DomainEventPtr> MapHistorySyncProgress(std::string_view owner_id,
                                                     const hs::HistorySync& blob,
                                                     const Uuid& channel_id, const Clock& clock) {
  std::string_view type;
  switch (blob.synctype()) {
    case hs::HistorySync::INITIAL_BOOTSTRAP:
      type = wire::kHistorySyncTypeInitial;
      break;
    case hs::HistorySync::RECENT:
      type = wire::kHistorySyncTypeRecent;
      break;
    default:
      return std::nullopt;
  }
  return MakeEvent(event_names::kGatewayHistorySync, channel_id, std::string(owner_id),
                   ChannelGatewayHistorySyncPayload{.channel_id = channel_id,
                                                    .owner_id = std::string(owner_id),
                                                    .history_sync_type = std::string(type),
                                                    .percent = blob.progress()},
                   clock);
}

std::vector<projections::Message> BuildHistorySyncMessageRecords(const tamsel::Device* device,
                                                                 const hs::HistorySync* blob,
                                                                 Time now, const Uuid& channel_id) {
  std::vector<projections::Message> rows;
  if (blob == nullptr) return rows;
  Time observed = now;
  for (const hs::Conversation& conversation : blob->conversations()) {
    if (conversation.id().empty()) continue;
    auto chat = tamsel::ParseJID(conversation.id());
    if (!chat || chat->server.empty() || chat->server == tamsel::kBroadcastServer ||
        chat->server == tamsel::kNewsletterServer) {
      continue;
    }
    const std::string remote_id = BareForm(device, *chat);
    for (const hs::HistorySyncMsg& message : conversation.messages()) {
      if (!message.has_message()) continue;
      auto row = BuildHistoryMessageRecord(device, remote_id, message.message(), now, observed,
                                           channel_id);
      if (!row) continue;
      rows.push_back(std::move(*row));
      observed = observed + std::chrono::microseconds(1);
    }
  }
  return rows;
}

}  // namespace ostrel::gateway::whatsapp
