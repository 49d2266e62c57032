#include "gateway/channel/module.h"

#include <algorithm>
#include <iterator>
#include <set>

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
      registry_(deps.factory,
                [this](const Uuid& id) -> Result<bool> {
                  TRY_ASSIGN(const std::optional<entities::Channel> channel,
                             channel_repo_.Find({}, id.String()));
                  return channel.has_value();
                }),
      use_cases_(channel_repo_, registry_, deps.domain_event_repo, deps.uow,
                 message_projection_repo_, stopping_.context().stop_token()) {
  RegisterChannelErrorCodes();
}

// A module that was never stopped (a start that failed) gives up at once on what waits.
ChannelModule::~ChannelModule() {
  CancelScope now;
  now.Cancel();
  Stop(now.context());
}

void ChannelModule::RegisterDomainEventHandlers() {
  RegisterChannelEventHandlers({.mediator = deps_.mediator,
                                .external_mediator = deps_.external_mediator,
                                .channel_repo = channel_repo_,
                                .registry = registry_,
                                .domain_event_repo = deps_.domain_event_repo,
                                .uow = deps_.uow,
                                .remote_projection_repo = remote_projection_repo_,
                                .message_projection_repo = message_projection_repo_,
                                .run_began = deps_.run_began});
}

std::vector<ControllerPtr> ChannelModule::Controllers() const {
  std::vector<ControllerPtr> controllers = NewChannelControllers(use_cases_);
  for (ControllerPtr& test : NewTestIngressControllers(deps_.config.test_ingress, deps_.mediator)) {
    controllers.push_back(std::move(test));
  }
  return controllers;
}

// Channels stored before devices were recorded take theirs once, by the rule they ran on until
// then: those whose address names a device first (only that device fits them), then those stored
// active, then the disconnected ones, each the device of its account that no channel records and
// none took before it, when exactly one fits; otherwise none, and the channel is paired again. So
// does an active channel whose row missed the record of the device it paired (the write failed, and
// the gateway ended before it was tried again): the device the client stored for its account that
// no channel records is that one, since a logout or an unlink deletes a device from the store. From
// then on each channel resumes exactly its own device. The choice is kept in `channels` even when
// it cannot be stored.
void ChannelModule::RecordDevicesOfOlderChannels(const Context& ctx,
                                                 std::vector<entities::Channel>& channels) {
  // An address with its device number fits that device alone, so those rows choose first.
  const auto names_device = [](const std::string& address) {
    return address.find(':') < address.find('@');
  };
  std::vector<entities::Channel*> older;
  for (const bool exact : {true, false}) {
    for (const bool active : {true, false}) {
      for (entities::Channel& channel : channels) {
        const bool stored_active = channel.status != wire::kChannelStatusDisconnected;
        const bool unrecorded = !channel.device_id || (channel.device_id->empty() && stored_active);
        if (unrecorded && !channel.owner_remote_id.empty() && stored_active == active &&
            names_device(channel.owner_remote_id) == exact) {
          older.push_back(&channel);
        }
      }
    }
  }
  if (older.empty()) return;
  Result<std::vector<std::string>> recorded = channel_repo_.FindDevices(ctx);
  if (!recorded) {
    Log().Warn("startup: failed to read the channels' devices", {{"error", recorded.error()}});
    return;
  }
  std::set<std::string, std::less<>> taken(recorded->begin(), recorded->end());
  for (entities::Channel* channel : older) {
    const std::string id = channel->id.String();
    Result<std::vector<std::string>> devices =
        deps_.factory.LinkedDevices(ctx, channel->owner_remote_id);
    if (!devices) {
      Log().Warn("startup: failed to list devices",
                 {{"channelId", id}, {"error", devices.error()}});
      continue;
    }
    std::vector<std::string> free;
    std::ranges::copy_if(*devices, std::back_inserter(free), [&](const std::string& device) {
      return !taken.contains(device) &&
             (!names_device(channel->owner_remote_id) || device == channel->owner_remote_id);
    });
    // Of two or more, the channel's own cannot be told from the others (a deleted channel's
    // device stays in the store): taking one could run the channel on another's account device
    // and leave its own orphaned, so it pairs again instead.
    if (free.size() > 1) {
      Log().Warn("startup: device of channel not adopted: more than one of its account fits",
                 {{"channelId", id}, {"count", free.size()}});
      free.clear();
    }
    const std::string device = free.empty() ? "" : free.front();
    // A row that records no device keeps recording none.
    if (device.empty() && channel->device_id) continue;
    taken.insert(device);
    channel->device_id = device;
    Log().Info("startup: recording channel device", {{"channelId", id}, {"deviceJid", device}});
    if (auto saved = channel_repo_.SaveDevice(ctx, id, device); !saved) {
      Log().Warn("startup: failed to record channel device",
                 {{"channelId", id}, {"error", saved.error()}});
    }
  }
}

namespace {

constexpr std::string_view kNeverLinked = "never linked";
constexpr std::string_view kGone = "logged out: its device is no longer linked";

// Neither a device nor an account recorded: the channel has paired nothing yet (a device is
// recorded at pairing, the account with the connection's event).
bool NeverLinked(const entities::Channel& channel) {
  return channel.owner_remote_id.empty() && (!channel.device_id || channel.device_id->empty());
}

// Why a channel that is stored active has nothing to connect on, as its row alone tells: it never
// linked, or it records that its device is gone (a logout, then a pairing that did not finish).
std::string_view WithoutDevice(const entities::Channel& channel) {
  if (channel.status != wire::kChannelStatusConnected &&
      channel.status != wire::kChannelStatusConnecting) {
    return {};
  }
  if (NeverLinked(channel)) return kNeverLinked;
  if (channel.device_id && channel.device_id->empty()) return kGone;
  return {};
}

}  // namespace

// Why start-up leaves a channel down, or nothing when it reconnects it. A channel whose link
// dropped (the network, a crash) logs in again whatever its stored status, as long as its own
// device is still stored; a logout, or the phone unlinking the device, removes it. Whether it was
// ever linked is told by its device, which is recorded at pairing: the account's address comes
// later, with the connection's event, which a stop or a crash may have left unhandled.
Result<ChannelModule::Skip> ChannelModule::WhyNotReconnect(const Context& ctx,
                                                           const entities::Channel& channel) {
  if (channel.status == wire::kChannelStatusDeleted) return Skip{"deleted"};
  if (channel.status == wire::kChannelStatusCreated) return Skip{"not linked"};
  if (NeverLinked(channel)) return Skip{kNeverLinked, true};
  if (!channel.device_id) {
    // Its device could not be told: as before devices were recorded, an active one logs in on
    // a device of its account, and a disconnected one stays down.
    if (channel.status == wire::kChannelStatusDisconnected) return Skip{"its device is unknown"};
    return Skip{};
  }
  if (channel.device_id->empty()) return Skip{kGone, true};
  TRY_ASSIGN(const std::vector<std::string> devices,
             deps_.factory.LinkedDevices(ctx, *channel.device_id));
  if (std::ranges::find(devices, *channel.device_id) == devices.end()) return Skip{kGone, true};
  return Skip{};
}

// Stores that a channel with no device to run on is not connected, unless a request has made it
// live meanwhile: the row must not say a connection is under way when none can be. Before the
// outbox has handed on the events of the run before, `keep_fact_time` keeps the time of the row's
// last fact, as start-up's own "CONNECTING" does, so that such an event (a logout by the phone just
// before a kill) is not taken for out of date and is still told.
void ChannelModule::MarkUnlinked(const Context& ctx, const entities::Channel& channel,
                                 bool keep_fact_time) {
  const std::string id = channel.id.String();
  if (registry_.Get(channel.id.UUID()) != nullptr) return;
  const Result<void> marked = deps_.uow.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(std::optional<entities::Channel> current, channel_repo_.Find(tx, id));
    if (!current) return {};
    if (current->status == wire::kChannelStatusConnected ||
        current->status == wire::kChannelStatusConnecting) {
      Log().Info("startup: storing channel as disconnected",
                 {{"channelId", id}, {"status", current->status}});
      const std::optional<Time> fact_at = current->status_at;
      current->SetDisconnected();
      if (keep_fact_time) current->status_at = fact_at;
      TRY(channel_repo_.Save(tx, *current));
    }
    if (current->device_id != "") TRY(channel_repo_.SaveDevice(tx, id, ""));
    return {};
  });
  if (!marked) {
    Log().Warn("startup: failed to store channel as disconnected",
               {{"channelId", id}, {"error", marked.error()}});
  }
}

// Start-up's own "CONNECTING" says that a connection is under way, but it is no fact of the
// connection: the row keeps the time of the last fact (`status_at`), so that an event of the run
// before, still waiting in the outbox (a logout by the phone just before a kill), is not taken for
// out of date and is still told. Read and written in one transaction; left as it is, a row that a
// handler changed since it was listed (before `live`: one no longer "CONNECTED") or whose live
// channel has connected meanwhile.
void ChannelModule::StoreConnectingAtStart(const Context& ctx, const std::string& id,
                                           const Channel* live) {
  const Result<void> saved = deps_.uow.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(std::optional<entities::Channel> channel, channel_repo_.Find(tx, id));
    if (!channel) return {};
    if (live == nullptr ? channel->status != wire::kChannelStatusConnected
                        : live->Status() == ConnectionStatus::kConnected) {
      return {};
    }
    const std::optional<Time> fact_at = channel->status_at;
    channel->SetConnecting();
    channel->status_at = fact_at;
    return channel_repo_.Save(tx, *channel);
  });
  if (!saved) {
    Log().Warn("failed to persist CONNECTING status",
               {{"channelId", id}, {"error", saved.error()}});
  }
}

// Logs the decision about one channel at its turn; true when it is to be reconnected.
bool ChannelModule::ShouldReconnect(const Context& ctx, const entities::Channel& channel) {
  const std::string id = channel.id.String();
  Result<Skip> skip = WhyNotReconnect(ctx, channel);
  if (!skip) {
    Log().Warn("startup: failed to check channel", {{"channelId", id}, {"error", skip.error()}});
    return false;
  }
  if (!skip->reason.empty()) {
    Log().Info("startup: skipping channel",
               {{"channelId", id}, {"status", channel.status}, {"reason", skip->reason}});
    if (skip->unlinked) MarkUnlinked(ctx, channel, /*keep_fact_time=*/false);
    return false;
  }
  Log().Info("startup: reconnecting channel", {{"channelId", id}, {"status", channel.status}});
  return true;
}

void ChannelModule::Start(const Context& ctx) {
  // Whether each still has its device is asked at its turn: a request may have logged it out or
  // deleted it by then.
  Result<std::vector<entities::Channel>> channels = channel_repo_.FindAllStarted(ctx);
  if (!channels) {
    Log().Warn("startup: failed to load active channels", {{"error", channels.error()}});
    return;
  }
  // Before the API is served, so that no request hands a channel a device meanwhile.
  RecordDevicesOfOlderChannels(ctx, *channels);
  // A channel whose row shows it has no device to connect on is stored as not connected before
  // the API is served, not at its turn: until then it would be read as "CONNECTING", the word of
  // a pairing that ended with the run before, which a pairing screen would take for one that
  // still runs and join, so starting a new one.
  std::erase_if(*channels, [&](const entities::Channel& channel) {
    const std::string_view reason = WithoutDevice(channel);
    if (reason.empty()) return false;
    Log().Info(
        "startup: skipping channel",
        {{"channelId", channel.id.String()}, {"status", channel.status}, {"reason", reason}});
    MarkUnlinked(ctx, channel, /*keep_fact_time=*/true);
    return true;
  });
  // No channel is live yet, so none is connected: a "CONNECTED" of before the start would be
  // reported, and read by health, until the channel's turn comes, and for as long as it does not
  // log in again. It connects from now on, or its turn stores it as not linked.
  for (entities::Channel& channel : *channels) {
    if (channel.status == wire::kChannelStatusConnected) {
      StoreConnectingAtStart(ctx, channel.id.String(), nullptr);
    }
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
    if (!*current) continue;
    entities::Channel& channel = **current;
    // A device chosen at start that could not be stored is still this channel's, unless a
    // request has changed the row since (a logout stores it disconnected).
    const bool unrecorded =
        !channel.device_id ||
        (channel.device_id->empty() && channel.status != wire::kChannelStatusDisconnected);
    if (unrecorded && listed.device_id) channel.device_id = listed.device_id;
    if (!ShouldReconnect(ctx, channel)) continue;

    // A channel that a request registered meanwhile is the one handed back here, and connecting
    // it again is harmless: one whose own connect failed gets another try.
    const std::string id = channel.id.String();
    Result<ChannelPtr> live = registry_.Register(ctx, channel.id.UUID(), LiveConfigOf(channel));
    if (!live) {
      Log().Warn("startup: failed to register channel",
                 {{"channelId", id}, {"error", live.error()}});
      continue;
    }
    // The row says what the live channel does from now on: a "CONNECTED" of before the start
    // is out of date until the channel logs in again, which may be never (a service that does
    // not answer), and health and the sends read the row.
    StoreConnectingAtStart(ctx, id, live->get());
    // The attempt ends with the stop, which would otherwise wait out the dial.
    if (auto connected = (*live)->Connect(ctx); !connected) {
      Log().Warn("startup: failed to connect channel",
                 {{"channelId", id}, {"error", connected.error()}});
    }
    // A request that removed it meanwhile (a delete, a logout) disconnected it perhaps before it
    // connected: a channel no longer live must not stay connected.
    if (registry_.Get(channel.id.UUID()) != *live) (void)(*live)->Disconnect();
  }
}

void ChannelModule::EndWaits() { stopping_.Cancel(); }

void ChannelModule::Stop(const Context& ctx) {
  EndWaits();
  if (reconnection_) {
    reconnection_->Stop();
    reconnection_.reset();
  }
  if (stopped_) return;
  stopped_ = true;
  Log().Info("disconnecting all instances...");
  registry_.DisconnectAll();
  (void)deps_.factory.Close(ctx);
}

}  // namespace ostrel::gateway
