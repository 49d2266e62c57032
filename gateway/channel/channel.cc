#include "gateway/channel/channel.h"

#include "base/text.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"

namespace ostrel::gateway::entities {
namespace {

// Version and update time move together; IncrementVersion fails only past the largest version.
void Touch(Channel& channel, const Clock& clock) { (void)channel.IncrementVersion(clock); }

}  // namespace

Result<Channel> NewChannel(const NewChannelParams& params, const Clock& clock) {
  if (params.name.empty()) {
    return Fail(ChannelError(CodeRemoteInvalidParams, "channel name is required"));
  }
  Channel channel;
  static_cast<BaseEntity&>(channel) = NewBaseEntity({}, clock);
  channel.name = params.name;
  channel.platform = params.platform;
  channel.owner_id = params.owner_id;
  channel.status = wire::kChannelStatusCreated;
  channel.credentials = "{}";
  channel.AddDomainEvent(MakeEvent(event_names::kChannelCreated, channel.id.UUID(), params.owner_id,
                                   ChannelCreatedPayload{.channel_id = channel.id.UUID(),
                                                         .name = params.name,
                                                         .platform = params.platform,
                                                         .owner_id = params.owner_id},
                                   clock));
  return channel;
}

Channel ReconstructChannel(const ReconstructChannelParams& params) {
  Channel channel;
  static_cast<BaseEntity&>(channel) = ReconstructBaseEntity({.id = params.id,
                                                             .created_at = params.created_at,
                                                             .updated_at = params.updated_at,
                                                             .version = params.version});
  channel.name = params.name;
  channel.platform = params.platform;
  channel.owner_remote_id = params.owner_remote_id;
  channel.credentials = params.credentials;
  channel.status = params.status;
  channel.owner_id = params.owner_id;
  channel.device_id = params.device_id;
  channel.status_at = params.status_at;
  return channel;
}

void Channel::SetConnecting(const Clock& clock) {
  status = wire::kChannelStatusConnecting;
  status_at = clock.Now();
  Touch(*this, clock);
  AddDomainEvent(MakeEvent(event_names::kChannelConnecting, id.UUID(), owner_id,
                           ChannelConnectingPayload{.channel_id = id.UUID(), .owner_id = owner_id},
                           clock));
}

void Channel::SetConnected(const std::string& remote_id, const Clock& clock) {
  status = wire::kChannelStatusConnected;
  status_at = clock.Now();
  owner_remote_id = remote_id;
  Touch(*this, clock);
  AddDomainEvent(
      MakeEvent(event_names::kChannelConnected, id.UUID(), owner_id,
                ChannelConnectedPayload{
                    .channel_id = id.UUID(), .owner_remote_id = remote_id, .owner_id = owner_id},
                clock));
}

void Channel::SetDisconnected(const Clock& clock) {
  status = wire::kChannelStatusDisconnected;
  status_at = clock.Now();
  Touch(*this, clock);
  AddDomainEvent(
      MakeEvent(event_names::kChannelDisconnected, id.UUID(), owner_id,
                ChannelDisconnectedPayload{.channel_id = id.UUID(), .owner_id = owner_id}, clock));
}

Result<void> Channel::Apply(std::string_view event_name, std::string_view payload) {
  if (event_name == event_names::kChannelCreated) {
    TRY_ASSIGN(const ChannelCreatedPayload created, json::Decode<ChannelCreatedPayload>(payload));
    name = created.name;
    platform = created.platform;
    owner_id = created.owner_id;
    status = wire::kChannelStatusCreated;
  } else if (event_name == event_names::kChannelDeleted) {
    status = wire::kChannelStatusDeleted;
  } else if (event_name == event_names::kChannelConnected) {
    TRY_ASSIGN(const ChannelConnectedPayload connected,
               json::Decode<ChannelConnectedPayload>(payload));
    owner_remote_id = connected.owner_remote_id;
    status = wire::kChannelStatusConnected;
  } else if (event_name == event_names::kGatewayConnected) {
    status = wire::kChannelStatusConnected;
  } else if (event_name == event_names::kChannelConnecting) {
    status = wire::kChannelStatusConnecting;
  } else if (event_name == event_names::kChannelDisconnected ||
             event_name == event_names::kGatewayDisconnected) {
    status = wire::kChannelStatusDisconnected;
  } else {
    return Fail("channel: unknown lifecycle event {}", Quote(event_name));
  }
  ++version;
  return {};
}

}  // namespace ostrel::gateway::entities
