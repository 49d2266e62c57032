#include "gateway/channel/channel.h"

#include <memory>

#include "base/text.h"
#include "contracts/wire/enums.h"
#include "gateway/channel/channel_events.h"
#include "gateway/channel/errors.h"
#include "gateway/core/errors.h"
#include "gateway/core/events.h"

namespace ostrel::gateway::entities {
namespace {

template <typename Payload>
void Raise(Channel& channel, std::string_view name, Payload payload, const Clock& clock) {
  channel.AddDomainEvent(std::make_shared<DomainEvent<Payload>>(NewDomainEvent(
      std::string(name), channel.id.UUID(), channel.owner_id, std::move(payload), clock)));
}

}  // namespace

Result<Channel> NewChannel(const NewChannelParams& params, const Clock& clock) {
  if (params.name.empty()) {
    return Fail(NewBaseError(kCodeRemoteInvalidParams, "channel name is required"));
  }
  Channel channel;
  static_cast<BaseEntity&>(channel) = NewBaseEntity({}, clock);
  channel.name = params.name;
  channel.platform = params.platform;
  channel.owner_id = params.owner_id;
  channel.status = wire::kChannelStatusCreated;
  channel.credentials = {"{}"};
  Raise(channel, kChannelCreated,
        ChannelCreatedPayload{channel.id.UUID(), channel.name, channel.platform, channel.owner_id},
        clock);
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
  return channel;
}

void Channel::SetConnecting(const Clock& clock) {
  status = wire::kChannelStatusConnecting;
  (void)IncrementVersion(clock);
  Raise(*this, kChannelConnecting, ChannelConnectingPayload{id.UUID(), owner_id}, clock);
}

void Channel::SetConnected(std::string remote, const Clock& clock) {
  status = wire::kChannelStatusConnected;
  owner_remote_id = std::move(remote);
  (void)IncrementVersion(clock);
  Raise(*this, kChannelConnected, ChannelConnectedPayload{id.UUID(), owner_remote_id, owner_id},
        clock);
}

void Channel::SetDisconnected(const Clock& clock) {
  status = wire::kChannelStatusDisconnected;
  (void)IncrementVersion(clock);
  Raise(*this, kChannelDisconnected, ChannelDisconnectedPayload{id.UUID(), owner_id}, clock);
}

Result<void> Channel::Apply(std::string_view event_name, std::string_view payload) {
  if (event_name == kChannelCreated) {
    TRY_ASSIGN(const ChannelCreatedPayload created, json::Decode<ChannelCreatedPayload>(payload));
    name = created.name;
    platform = created.platform;
    owner_id = created.owner_id;
    status = wire::kChannelStatusCreated;
  } else if (event_name == kChannelDeleted) {
    status = wire::kChannelStatusDeleted;
  } else if (event_name == kChannelConnected) {
    TRY_ASSIGN(const ChannelConnectedPayload connected,
               json::Decode<ChannelConnectedPayload>(payload));
    owner_remote_id = connected.owner_remote_id;
    status = wire::kChannelStatusConnected;
  } else if (event_name == "channel.gateway_connected") {
    status = wire::kChannelStatusConnected;
  } else if (event_name == kChannelConnecting) {
    status = wire::kChannelStatusConnecting;
  } else if (event_name == kChannelDisconnected || event_name == "channel.gateway_disconnected") {
    status = wire::kChannelStatusDisconnected;
  } else {
    return Fail("channel: unknown lifecycle event {}", Quote(event_name));
  }
  ++version;
  return {};
}

}  // namespace ostrel::gateway::entities
