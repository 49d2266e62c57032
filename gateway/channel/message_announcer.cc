/*
 * Builds one kind of integration event for a message, whether it was received or sent, and writes
 * it inside the caller's transaction. Prepare decodes the domain event by its direction, brings
 * both directions to the same wire payload and settles the group flag from the channel registry.
 * The result goes to Stage and, after the commit, to Announce in the header. Nothing is kept
 * between these calls, so Prepared carries all that the later steps need.
 */
#include "gateway/channel/message_announcer.h"

#include "base/log.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kIntegrationChannelMessageReceived =
    "integration.channel_message.received";

// The account's own message, in the form the daemon reads for every message; its content, which
// may be large, moves over.
wire::ChannelMessageReceivedPayload FromMe(ChannelMessageSentPayload sent) {
  return {.channel_id = sent.channel_id,
          .message_id = sent.message_id,
          .internal_message_id = sent.internal_message_id,
          .remote_id = sent.remote_id,
          .sender_id = sent.sender_id,
          .from_me = true,
          .author = std::string(wire::kMessageAuthorHuman),
          .is_group = sent.is_group,
          .timestamp = sent.timestamp,
          .occurred_at = sent.occurred_at,
          .observed_at = sent.observed_at,
          .message_type = sent.message_type,
          .content = std::move(sent.content),
          .platform = sent.platform,
          .platform_data = sent.platform_data,
          .owner_id = sent.owner_id};
}

}  // namespace

Result<MessageAnnouncer::Prepared> MessageAnnouncer::Prepare(const DomainEventI& message) const {
  // Any name other than the received one takes the sent branch; the name is not checked further.
  const bool received = message.GetEventName() == event_names::kMessageReceived;
  wire::ChannelMessageReceivedPayload payload;
  std::string owner_id;
  if (received) {
    TRY_ASSIGN(auto typed, UnmarshalDomainEvent<wire::ChannelMessageReceivedPayload>(message));
    payload = std::move(typed.payload);
    owner_id = std::move(typed.owner_id);
  } else {
    TRY_ASSIGN(auto typed, UnmarshalDomainEvent<ChannelMessageSentPayload>(message));
    payload = FromMe(std::move(typed.payload));
    owner_id = std::move(typed.owner_id);
  }
  // The live channel's answer replaces the flag that came with the event. Without a live channel
  // the event's own flag stands, and the message is still prepared.
  if (const ChannelPtr live = registry_.Get(payload.channel_id)) {
    payload.is_group = live->IsGroupJID(payload.remote_id);
  } else {
    Log().Warn(received ? "message_received: channel not in registry, IsGroup may be inaccurate"
                        : "message_sent: channel not in registry, IsGroup may be inaccurate",
               {{"channelId", payload.channel_id.String()}});
  }
  // The ids are copied before the payload moves into the event below, since a moved-from payload
  // no longer holds them reliably. Stage needs them for its log line.
  Prepared prepared{.received = received,
                    .channel_id = payload.channel_id.String(),
                    .message_id = payload.message_id};
  prepared.event = std::make_shared<IntegrationEvent<wire::ChannelMessageReceivedPayload>>(
      NewIntegrationEvent(std::string(kIntegrationChannelMessageReceived), std::move(owner_id),
                          std::move(payload)));
  return prepared;
}

Result<void> MessageAnnouncer::Stage(const Context& tx, const Prepared& prepared) const {
  // The error goes back as it came; the direction and the ids stand only in the log.
  Result<void> staged = external_.Stage(tx, prepared.event);
  if (!staged) {
    Log().Error(prepared.received ? "failed to publish message received integration event"
                                  : "failed to publish own-message integration event",
                {{"error", staged.error()},
                 {"channelId", prepared.channel_id},
                 {"messageId", prepared.message_id}});
  }
  return staged;
}

}  // namespace ostrel::gateway
