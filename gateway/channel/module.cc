#include "gateway/channel/module.h"

#include "base/log.h"
#include "contracts/wire/enums.h"

namespace ostrel::gateway {

ChannelModule::ChannelModule(const SqliteStore& store, DomainEventRepository& events,
                             UnitOfWork& unit_of_work, ChannelFactory& factory,
                             Duration reconnect_delay)
    : factory_(factory),
      reconnect_delay_(reconnect_delay),
      repository_(store, events, unit_of_work),
      unit_of_work_(unit_of_work),
      registry_(factory),
      use_cases_({repository_, unit_of_work_, registry_}),
      controllers_(ChannelControllers(use_cases_)) {}

ChannelModule::~ChannelModule() { reconnection_.reset(); }

void ChannelModule::StartReconnecting() {
  Result<std::vector<entities::Channel>> active = repository_.FindAllActive(Context());
  if (!active) {
    Log().Warn("startup: failed to load active channels", {{"error", active.error()}});
    return;
  }
  Log().Info("startup: reconnecting channels", {{"count", active->size()}});
  reconnection_.emplace();
  reconnection_->Spawn("reconnect channels",
                       [this, channels = *std::move(active)](const Context& ctx) {
                         if (ctx.Sleep(reconnect_delay_)) Reconnect(ctx, channels);
                       });
}

// Each row is read again, since the list is a few seconds old by now: a channel deleted, logged
// out or connected by a request meanwhile is left alone.
void ChannelModule::Reconnect(const Context& ctx, const std::vector<entities::Channel>& channels) {
  for (const entities::Channel& listed : channels) {
    if (ctx.Done()) return;
    const std::string id = listed.id.String();
    Result<std::optional<entities::Channel>> current = repository_.Find(ctx, id);
    if (!current || !*current) continue;
    const entities::Channel& channel = **current;
    const bool active = channel.status == wire::kChannelStatusConnected ||
                        channel.status == wire::kChannelStatusConnecting;
    if (!active || channel.owner_remote_id.empty() || registry_.Get(channel.id.UUID())) continue;

    auto live = registry_.Register(
        ctx, channel.id.UUID(),
        {.owner_remote_id = channel.owner_remote_id, .owner_id = channel.owner_id});
    if (!live) {
      Log().Warn("startup: failed to register channel",
                 {{"channelId", id}, {"error", live.error()}});
      continue;
    }
    if (auto connected = (*live)->Connect(ctx); !connected) {
      Log().Warn("startup: failed to connect channel",
                 {{"channelId", id}, {"error", connected.error()}});
    }
  }
}

void ChannelModule::Stop() {
  Log().Info("disconnecting all instances...");
  reconnection_.reset();  // Cancels and joins it first, so that it connects nothing more.
  registry_.DisconnectAll();
  (void)factory_.Close();
}

}  // namespace ostrel::gateway
