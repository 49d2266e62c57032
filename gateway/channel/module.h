#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "base/time.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/channel_routes.h"
#include "gateway/channel/port.h"
#include "gateway/channel/registry.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

// The channel context as the composition root sees it: its repository, its registry of live
// channels over the platform's factory, its use cases and routes, and the reconnection of the
// active channels at start.
class ChannelModule {
 public:
  ChannelModule(const SqliteStore& store, DomainEventRepository& events, UnitOfWork& unit_of_work,
                ChannelFactory& factory, Duration reconnect_delay = 3s);
  ChannelModule(const ChannelModule&) = delete;
  ChannelModule& operator=(const ChannelModule&) = delete;
  ~ChannelModule();

  // Every route of the context, for the router; they refer to the module.
  const std::vector<ControllerPtr>& controllers() const { return controllers_; }
  ChannelRegistry& registry() { return registry_; }
  ChannelRepository& repository() { return repository_; }

  // The start step: loads the channels that were active and, after the delay, connects each one
  // that is still active and not live yet. Never fails.
  void StartReconnecting();
  // The stop step: ends the reconnection, disconnects every live channel, closes the factory.
  void Stop();

 private:
  void Reconnect(const Context& ctx, const std::vector<entities::Channel>& channels);

  ChannelFactory& factory_;
  const Duration reconnect_delay_;
  SqliteChannelRepository repository_;
  UnitOfWork& unit_of_work_;
  ChannelRegistryImpl registry_;
  ChannelUseCases use_cases_;
  std::vector<ControllerPtr> controllers_;
  std::optional<TaskGroup> reconnection_;
};

}  // namespace ostrel::gateway
