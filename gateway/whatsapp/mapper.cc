#include "gateway/whatsapp/mapper.h"

#include <limits>

#include "base/json/fields.h"
#include "base/overloaded.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/whatsapp/content.h"
#include "gateway/whatsapp/jid_text.h"
#include "tamsel/appstate/keys.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace hs = WAWebProtobufsHistorySync;
namespace sync = WAWebProtobufSyncAction;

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

// That a user's or group's profile picture was set, changed or removed.
struct GatewayPictureChangedPayload {
  Uuid channel_id;
  std::string remote_id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("GatewayPictureChangedPayload",
                        json::Field("channelId", &GatewayPictureChangedPayload::channel_id),
                        json::Field("remoteId", &GatewayPictureChangedPayload::remote_id),
                        json::Field("ownerId", &GatewayPictureChangedPayload::owner_id));
  }
};

// The inputs every mapping shares.
struct Mapping {
  std::string owner_id;
  const tamsel::Device* device;
  const Uuid& channel_id;
  const Clock& clock;

  template <typename Payload>
  DomainEventPtr Event(std::string_view name, Payload payload) const {
    return MakeEvent(name, channel_id, owner_id, std::move(payload), clock);
  }
  // The event's own time, or now when it carries none.
  Time AtOrNow(Time at) const { return at.IsZero() ? clock.Now() : at; }
};

using Events = std::vector<DomainEventPtr>;

// The flag of an app-state action; nothing without the action or the flag.
template <typename Action>
std::optional<bool> FlagOf(const std::optional<Action>& action, bool (Action::*has)() const,
                           bool (Action::*get)() const) {
  if (!action || !((*action).*has)()) return std::nullopt;
  return ((*action).*get)();
}

// A chat setting from app state: one of two events by its flag, none without it.
template <typename Change>
Events MapChatSetting(const Mapping& m, const Change& change, std::optional<bool> flag,
                      std::string_view on, std::string_view off) {
  if (!flag) return {};
  return {m.Event(*flag ? on : off,
                  ChannelRemoteStatePayload{.channel_id = m.channel_id,
                                            .remote_id = RemoteForm(m.device, change.jid),
                                            .at = m.AtOrNow(change.timestamp),
                                            .owner_id = m.owner_id})};
}

Events MapMute(const Mapping& m, const tamsel::events::Mute& change) {
  if (!change.action || !change.action->has_muted()) return {};
  const std::string remote_id = RemoteForm(m.device, change.jid);
  const Time at = m.AtOrNow(change.timestamp);
  if (!change.action->muted()) {
    return {m.Event(
        event_names::kRemoteUnmuted,
        ChannelRemoteUnmutedPayload{
            .channel_id = m.channel_id, .remote_id = remote_id, .at = at, .owner_id = m.owner_id})};
  }
  ChannelRemoteMutedPayload payload{
      .channel_id = m.channel_id, .remote_id = remote_id, .at = at, .owner_id = m.owner_id};
  // An end of 0 or less is a mute for ever.
  if (change.action->muteendtimestamp() > 0) {
    payload.muted_until = LocalTime{Time::FromUnixMillis(change.action->muteendtimestamp())};
  }
  return {m.Event(event_names::kRemoteMuted, std::move(payload))};
}

// A name for a user from the address book or the user's own choice; other servers give nothing.
Events MapUserName(const Mapping& m, const tamsel::JID& jid, const std::string& name) {
  if (name.empty()) return {};
  const tamsel::JID user = ResolvePN(m.device, jid).ToNonAD();
  if (user.server != tamsel::kUserServer && user.server != tamsel::kLidServer) return {};
  return {m.Event(event_names::kRemoteUpdated,
                  ChannelRemoteUpdatedPayload{.channel_id = m.channel_id,
                                              .remote_id = user.String(),
                                              .type = std::string(wire::kRemoteTypeUser),
                                              .name = name,
                                              .observed_at = m.clock.Now(),
                                              .owner_id = m.owner_id})};
}

Events MapContact(const Mapping& m, const tamsel::events::Contact& change) {
  if (!change.action) return {};
  std::string name;
  if (change.action->has_fullname() && !change.action->fullname().empty()) {
    name = change.action->fullname();
  } else if (change.action->has_firstname()) {
    name = change.action->firstname();
  }
  return MapUserName(m, change.jid, name);
}

DomainEventPtr MembershipAdded(const Mapping& m, const std::string& group_id, std::string member_id,
                               bool is_admin, Time now) {
  return m.Event(event_names::kMembershipAdded,
                 wire::ChannelMembershipAddedPayload{.channel_id = m.channel_id,
                                                     .group_id = group_id,
                                                     .member_id = std::move(member_id),
                                                     .is_admin = is_admin,
                                                     .joined_at = now,
                                                     .owner_id = m.owner_id});
}

Events MapGroupInfo(const Mapping& m, const tamsel::events::GroupInfo& change) {
  const std::string group_id = change.jid.String();
  const Time now = m.clock.Now();
  Events events;
  if (change.name) {
    ChannelRemoteUpdatedPayload payload{.channel_id = m.channel_id,
                                        .remote_id = group_id,
                                        .type = std::string(wire::kRemoteTypeGroup),
                                        .name = change.name->name,
                                        .observed_at = now,
                                        .owner_id = m.owner_id};
    if (change.topic) payload.description = change.topic->topic;
    events.push_back(m.Event(event_names::kRemoteUpdated, std::move(payload)));
  }
  for (const tamsel::JID& joined : change.join) {
    events.push_back(MembershipAdded(m, group_id, RemoteForm(m.device, joined), false, now));
  }
  for (const tamsel::JID& left : change.leave) {
    events.push_back(
        m.Event(event_names::kMembershipRemoved,
                wire::ChannelMembershipRemovedPayload{.channel_id = m.channel_id,
                                                      .group_id = group_id,
                                                      .member_id = RemoteForm(m.device, left),
                                                      .removed_at = now,
                                                      .owner_id = m.owner_id}));
  }
  for (const tamsel::JID& promoted : change.promote) {
    events.push_back(MembershipAdded(m, group_id, RemoteForm(m.device, promoted), true, now));
  }
  for (const tamsel::JID& demoted : change.demote) {
    events.push_back(MembershipAdded(m, group_id, RemoteForm(m.device, demoted), false, now));
  }
  return events;
}

Events MapJoinedGroup(const Mapping& m, const tamsel::events::JoinedGroup& joined) {
  const std::string group_id = joined.group_info.jid.String();
  const Time now = m.clock.Now();
  Events events{m.Event(event_names::kRemoteUpdated,
                        ChannelRemoteUpdatedPayload{.channel_id = m.channel_id,
                                                    .remote_id = group_id,
                                                    .type = std::string(wire::kRemoteTypeGroup),
                                                    .name = joined.group_info.group_name.name,
                                                    .observed_at = now,
                                                    .owner_id = m.owner_id})};
  if (m.device != nullptr && m.device->HasID()) {
    if (std::string own = BareForm(m.device, m.device->GetJID()); !own.empty()) {
      events.push_back(MembershipAdded(m, group_id, std::move(own), false, now));
    }
  }
  return events;
}

Events MapPresence(const Mapping& m, const tamsel::events::Presence& presence) {
  if (presence.from.server.empty()) return {};
  wire::ChannelPresenceUpdatedPayload payload{.channel_id = m.channel_id,
                                              .remote_id = RemoteForm(m.device, presence.from),
                                              .unavailable = presence.unavailable,
                                              .observed_at = m.clock.Now(),
                                              .owner_id = m.owner_id};
  if (!presence.last_seen.IsZero()) payload.last_seen = presence.last_seen.Unix();
  return {m.Event(event_names::kPresenceUpdated, std::move(payload))};
}

// Delivered, or seen by the contact (or by the account itself on another device); other kinds
// of receipt (retries, server errors) give nothing.
Events MapReceipt(const Mapping& m, const tamsel::events::Receipt& receipt) {
  const std::string& type = receipt.type;
  const bool delivered = type.empty();
  if (!delivered && type != "read" && type != "read-self" && type != "played") return {};
  // Both payloads carry the same fields; the seen one adds whether the account itself read.
  auto fill = [&](auto payload) {
    payload.channel_id = m.channel_id;
    payload.remote_id = RemoteForm(m.device, receipt.source.chat);
    payload.sender_id = RemoteForm(m.device, receipt.source.sender);
    payload.message_ids = receipt.message_ids;
    payload.timestamp = receipt.timestamp.Unix();
    payload.platform = std::string(wire::kPlatformWhatsApp);
    payload.owner_id = m.owner_id;
    return payload;
  };
  if (delivered) {
    return {m.Event(event_names::kMessageDelivered, fill(wire::ChannelMessageDeliveredPayload{}))};
  }
  auto seen = fill(wire::ChannelMessageSeenPayload{});
  seen.self = type == "read-self";
  return {m.Event(event_names::kMessageSeen, std::move(seen))};
}

Events MapChatPresence(const Mapping& m, const tamsel::events::ChatPresence& presence) {
  return {m.Event(event_names::kChatPresenceUpdated,
                  wire::ChannelChatPresenceUpdatedPayload{
                      .channel_id = m.channel_id,
                      .chat_id = RemoteForm(m.device, presence.source.chat),
                      .sender_id = RemoteForm(m.device, presence.source.sender),
                      .state = presence.state,
                      .observed_at = m.clock.Now(),
                      .owner_id = m.owner_id})};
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
  const Mapping m{.owner_id = owner, .device = device, .channel_id = channel_id, .clock = clock};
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
          [&](const tamsel::events::AppStateSyncComplete& complete) {
            if (complete.name != tamsel::appstate::kPatchNameRegular) return Events{};
            return Events{m.Event(
                event_names::kGatewaySyncComplete,
                ChannelGatewaySyncCompletePayload{.channel_id = channel_id, .owner_id = owner})};
          },
          [&](const tamsel::events::Archive& change) {
            using Action = sync::ArchiveChatAction;
            return MapChatSetting(m, change,
                                  FlagOf(change.action, &Action::has_archived, &Action::archived),
                                  event_names::kRemoteArchived, event_names::kRemoteUnarchived);
          },
          [&](const tamsel::events::Pin& change) {
            using Action = sync::PinAction;
            return MapChatSetting(m, change,
                                  FlagOf(change.action, &Action::has_pinned, &Action::pinned),
                                  event_names::kRemotePinned, event_names::kRemoteUnpinned);
          },
          [&](const tamsel::events::MarkChatAsRead& change) {
            using Action = sync::MarkChatAsReadAction;
            return MapChatSetting(m, change,
                                  FlagOf(change.action, &Action::has_read, &Action::read),
                                  event_names::kRemoteChatSeen, event_names::kRemoteMarkedAsUnread);
          },
          [&](const tamsel::events::Mute& change) { return MapMute(m, change); },
          [&](const tamsel::events::Contact& change) { return MapContact(m, change); },
          [&](const tamsel::events::PushName& name) {
            return MapUserName(m, name.jid, name.new_push_name);
          },
          [&](const tamsel::events::Picture& picture) {
            if (picture.jid.server.empty()) return Events{};
            return Events{
                m.Event(event_names::kGatewayPictureChanged,
                        GatewayPictureChangedPayload{.channel_id = channel_id,
                                                     .remote_id = RemoteForm(device, picture.jid),
                                                     .owner_id = owner})};
          },
          [&](const tamsel::events::GroupInfo& change) { return MapGroupInfo(m, change); },
          [&](const tamsel::events::JoinedGroup& joined) { return MapJoinedGroup(m, joined); },
          [&](const tamsel::events::Receipt& receipt) { return MapReceipt(m, receipt); },
          [&](const tamsel::events::HistorySync& history) {
            if (!history.data) return Events{};
            auto progress = MapHistorySyncProgress(owner_id, *history.data, channel_id, clock);
            return progress ? Events{std::move(*progress)} : Events{};
          },
          [&](const tamsel::events::Presence& presence) { return MapPresence(m, presence); },
          [&](const tamsel::events::ChatPresence& presence) {
            return MapChatPresence(m, presence);
          },
          [](const auto&) { return Events{}; },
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
