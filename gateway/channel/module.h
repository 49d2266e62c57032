#pragma once

// The channel context, assembled: its repositories, the registry of live channels, the use cases
// and their routes, the event handlers and projectors, and the reconnection of active channels at
// start. The composition root builds one, registers its handlers, mounts its controllers, and
// calls Start and Stop from its start and stop hooks.

#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "base/time.h"
#include "gateway/channel/aggregate_repositories.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/channel/usecases.h"
#include "gateway/core/config.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/external_mediator.h"
#include "gateway/core/mediator.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// What the channel context takes from the core. Everything must outlive the module.
struct ChannelModuleDeps {
  const Config& config;
  const SqliteStore& store;
  UnitOfWork& uow;
  DomainEventRepository& domain_event_repo;
  InternalMediator& mediator;
  ExternalMediator& external_mediator;
  ChannelFactory& factory;
  // How long after start the active channels are reconnected.
  Duration reconnect_delay = std::chrono::seconds(3);
  // When this run began: a Connected stored before it is of an earlier run.
  Time run_began = SystemClock().Now();
};

class ChannelModule {
 public:
  explicit ChannelModule(const ChannelModuleDeps& deps);
  ChannelModule(const ChannelModule&) = delete;
  ChannelModule& operator=(const ChannelModule&) = delete;
  ~ChannelModule();

  // The handlers and projectors, in the order in which they run for each event. Once, during
  // assembly, before any event is dispatched.
  void RegisterDomainEventHandlers();
  // The 37 routes, and the test-only one when the configuration enables it.
  std::vector<ControllerPtr> Controllers() const;

  // Loads the channels to reconnect and reconnects them in the background after the delay, one
  // after another, each on its own device: the active ones and the disconnected ones whose
  // device is still stored. Logs each channel it reconnects and why it skips the others, and
  // stores "DISCONNECTED" for one that is not linked (never linked, or its device is gone).
  // A channel stored before devices were recorded takes its device here, before the API is
  // served. Never fails: without the list, the gateway runs without reconnection.
  void Start(const Context& ctx);
  // Ends what requests in progress wait for that only the stop would end (a pairing's first
  // code), so that the server's stop need not wait for them. Safe from any thread.
  void EndWaits();
  // Ends the waits, ends the reconnection (an attempt in progress gives up) and waits for it, then
  // disconnects every live channel and closes the factory, which tries what the live channels
  // could not store yet until `ctx` ends.
  void Stop(const Context& ctx);

  ChannelRepository& channel_repo() { return channel_repo_; }
  RemoteProjectionRepository& remote_projection_repo() { return remote_projection_repo_; }
  MessageProjectionRepository& message_projection_repo() { return message_projection_repo_; }
  RemoteRepository& remote_repo() { return remote_repo_; }
  MessageRepository& message_repo() { return message_repo_; }
  ChannelRegistry& registry() { return registry_; }

 private:
  // Why a channel is not reconnected; nothing when it is. `unlinked`: it has no device to run
  // on, so it is stored "DISCONNECTED".
  struct Skip {
    std::string_view reason;
    bool unlinked = false;
  };
  void RecordDevicesOfOlderChannels(const Context& ctx, std::vector<entities::Channel>& channels);
  Result<Skip> WhyNotReconnect(const Context& ctx, const entities::Channel& channel);
  void MarkUnlinked(const Context& ctx, const entities::Channel& channel, bool keep_fact_time);
  // Stores "CONNECTING" for the row `id` without making it a fact of the connection; before the
  // channel is live (`live` none) only over a stored "CONNECTED".
  void StoreConnectingAtStart(const Context& ctx, const std::string& id, const Channel* live);
  bool ShouldReconnect(const Context& ctx, const entities::Channel& channel);
  void Reconnect(const Context& ctx, const std::vector<entities::Channel>& channels);

  ChannelModuleDeps deps_;
  // Ended by EndWaits; the use cases' waits end with it.
  CancelScope stopping_;
  SqliteChannelRepository channel_repo_;
  SqliteRemoteProjectionRepository remote_projection_repo_;
  SqliteMessageProjectionRepository message_projection_repo_;
  SqliteRemoteRepository remote_repo_;
  SqliteMessageRepository message_repo_;
  ChannelRegistryImpl registry_;
  ChannelUseCases use_cases_;
  bool stopped_ = false;
  // Last, so that the reconnection ends before what it uses goes away.
  std::optional<TaskGroup> reconnection_;
};

}  // namespace ostrel::gateway
