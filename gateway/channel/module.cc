#include "gateway/channel/module.h"

#include "base/log.h"
#include "contracts/wire/enums.h"
#include "gateway/channel/controllers.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/integration_handlers.h"

namespace ostrel::gateway {

ChannelModule::ChannelModule(const ChannelModuleDeps& deps)
    : deps_(deps),
      channel_repo_(deps.store, deps.domain_event_repo, deps.uow),
      remote_projection_repo_(deps.store),
      message_projection_repo_(deps.store),
      remote_repo_(deps.store, deps.domain_event_repo),
      message_repo_(deps.store, deps.domain_event_repo),
      registry_(deps.factory),
      use_cases_(channel_repo_, registry_, deps.domain_event_repo, deps.uow) {
  RegisterChannelErrorCodes();
}

ChannelModule::~ChannelModule() { Stop(); }

void ChannelModule::RegisterDomainEventHandlers() {
  RegisterChannelEventHandlers({.mediator = deps_.mediator,
                                .external_mediator = deps_.external_mediator,
                                .channel_repo = channel_repo_,
                                .registry = registry_,
                                .domain_event_repo = deps_.domain_event_repo,
                                .uow = deps_.uow,
                                .remote_projection_repo = remote_projection_repo_,
                                .message_projection_repo = message_projection_repo_});
}

std::vector<ControllerPtr> ChannelModule::Controllers() const {
  std::vector<ControllerPtr> controllers = NewChannelControllers(use_cases_);
  for (ControllerPtr& test : NewTestIngressControllers(deps_.config.test_ingress, deps_.mediator)) {
    controllers.push_back(std::move(test));
  }
  return controllers;
}

// Why start-up leaves a channel down, or nothing when it reconnects it. A channel stored
// "DISCONNECTED" lost its link (the network, a crash) or was logged out; only the logout, or the
// account unlinking the device, removes its device, so one whose device is kept logs in again.
// The devices of an account that its channels stored as active will run on are theirs, though
// those channels may come later in the list: a logged-out one must not take one of them and
// leave its owner to pair again.
Result<std::optional<std::string_view>> ChannelModule::WhyNotReconnect(
    const Context& ctx, const entities::Channel& channel) {
  if (channel.status == wire::kChannelStatusDeleted) return "deleted";
  if (channel.owner_remote_id.empty()) return "never linked";
  if (channel.status == wire::kChannelStatusConnected ||
      channel.status == wire::kChannelStatusConnecting) {
    return std::nullopt;
  }
  if (channel.status != wire::kChannelStatusDisconnected) return "not linked";
  // A live one holds its device already, so the factory leaves that out by itself.
  TRY_ASSIGN(const std::vector<entities::Channel> active, channel_repo_.FindAllActive(ctx));
  std::vector<std::string> claimants;
  for (const entities::Channel& other : active) {
    if (other.id.String() != channel.id.String() && registry_.Get(other.id.UUID()) == nullptr) {
      claimants.push_back(other.owner_remote_id);
    }
  }
  TRY_ASSIGN(const bool linked, deps_.factory.HasLinkedDevice(ctx, channel.id.UUID(),
                                                              channel.owner_remote_id, claimants));
  if (linked) return std::nullopt;
  return "logged out: its device is no longer linked";
}

// Logs the decision about one channel at its turn; true when it is to be reconnected.
bool ChannelModule::ShouldReconnect(const Context& ctx, const entities::Channel& channel) {
  const std::string id = channel.id.String();
  Result<std::optional<std::string_view>> why_not = WhyNotReconnect(ctx, channel);
  if (!why_not) {
    Log().Warn("startup: failed to check channel", {{"channelId", id}, {"error", why_not.error()}});
    return false;
  }
  if (*why_not) {
    Log().Info("startup: skipping channel",
               {{"channelId", id}, {"status", channel.status}, {"reason", **why_not}});
    return false;
  }
  Log().Info("startup: reconnecting channel", {{"channelId", id}, {"status", channel.status}});
  return true;
}

void ChannelModule::Start(const Context& ctx) {
  // Whether a disconnected one still has its device is asked at its turn, once the channels
  // before it have taken theirs, and with those of the active channels after it set aside.
  Result<std::vector<entities::Channel>> channels = channel_repo_.FindAllLinked(ctx);
  if (!channels) {
    Log().Warn("startup: failed to load active channels", {{"error", channels.error()}});
    return;
  }
  Log().Info("startup: reconnecting channels", {{"count", channels->size()}});
  reconnection_.emplace();
  reconnection_->Spawn(
      "channel reconnection",
      [this, channels = *std::move(channels)](const Context& task) { Reconnect(task, channels); });
}

void ChannelModule::Reconnect(const Context& ctx, const std::vector<entities::Channel>& channels) {
  if (!ctx.Sleep(deps_.reconnect_delay)) return;
  for (const entities::Channel& listed : channels) {
    if (ctx.Done()) return;
    // The list is seconds old: a channel deleted or logged out by a request since then is left
    // as it is now.
    Result<std::optional<entities::Channel>> current = channel_repo_.Find(ctx, listed.id.String());
    if (!current) {
      Log().Warn("startup: failed to re-read channel",
                 {{"channelId", listed.id.String()}, {"error", current.error()}});
      continue;
    }
    if (!*current || !ShouldReconnect(ctx, **current)) continue;
    const entities::Channel& channel = **current;

    // A channel that a request registered meanwhile is the one handed back here, and connecting
    // it again is harmless: one whose own connect failed gets another try.
    const std::string id = channel.id.String();
    Result<ChannelPtr> live = registry_.Register(
        ctx, channel.id.UUID(),
        {.owner_remote_id = channel.owner_remote_id, .owner_id = channel.owner_id});
    if (!live) {
      Log().Warn("startup: failed to register channel",
                 {{"channelId", id}, {"error", live.error()}});
      continue;
    }
    if (auto connected = (*live)->Connect(ctx.WithoutCancel()); !connected) {
      Log().Warn("startup: failed to connect channel",
                 {{"channelId", id}, {"error", connected.error()}});
    }
  }
}

void ChannelModule::Stop() {
  if (reconnection_) {
    reconnection_->Stop();
    reconnection_.reset();
  }
  if (stopped_) return;
  stopped_ = true;
  Log().Info("disconnecting all instances...");
  registry_.DisconnectAll();
  (void)deps_.factory.Close();
}

}  // namespace ostrel::gateway
