#pragma once

// Turns the channel context's domain events into integration events for the daemon, and keeps
// the stored channel in step with the connection events. Each handler serves one event name;
// `RegisterChannelEventHandlers` registers them, with the projectors, in the order in which they
// run for each event.
//
// Republishers decode the payload and publish it unchanged under the integration name; a failed
// publish is logged and returned, so the dispatcher delivers the event again. Every handler is
// stateless and runs on the dispatching thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/external_mediator.h"
#include "gateway/core/mediator.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

class MessageProjectionRepository;
class RemoteProjectionRepository;

// The identifier of the event derived as `derived_name` from `source`: the same however often
// the source is delivered. Nothing when the source has no identifier.
std::optional<Uuid> DerivedEventID(const DomainEventI& source, std::string_view derived_name);

struct ChannelEventDependencies {
  InternalMediator& mediator;
  ExternalMediator& external_mediator;
  ChannelRepository& channel_repo;
  ChannelRegistry& registry;
  DomainEventRepository& domain_event_repo;
  UnitOfWork& uow;
  RemoteProjectionRepository& remote_projection_repo;
  MessageProjectionRepository& message_projection_repo;
  // When this run of the gateway began. A Connected of an earlier run, still waiting to be
  // delivered at a crash, is not applied: nothing is connected before its channel logs in again
  // in this run. Without it every Connected applies.
  std::optional<Time> run_began;
};

// The 26 registrations, in their fixed order.
void RegisterChannelEventHandlers(const ChannelEventDependencies& deps);

}  // namespace ostrel::gateway
