#include "gateway/channel/registry.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "gateway/channel/errors.h"

namespace ostrel::gateway {

std::size_t ChannelRegistryImpl::Count() const {
  const std::shared_lock lock(mutex_);
  return channels_.size();
}

ChannelPtr ChannelRegistryImpl::Get(const Uuid& id) const {
  const std::shared_lock lock(mutex_);
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : found->second;
}

Result<ChannelPtr> ChannelRegistryImpl::Register(const Context&, const Uuid& id,
                                                 const ChannelConfig& config) {
  const std::unique_lock lock(mutex_);
  if (const auto found = channels_.find(id); found != channels_.end()) return found->second;
  if (stored_) {
    TRY_ASSIGN(const bool stored, stored_(id));
    if (!stored) return Fail(ChannelError(CodeChannelNotFound, "channel not found"));
  }
  TRY_ASSIGN(ChannelPtr channel, factory_.Create(id, config));
  channels_.emplace(id, channel);
  Log().Info("channel registered in registry", {{"channelId", id.String()}});
  return channel;
}

void ChannelRegistryImpl::Remove(const Uuid& id) {
  ChannelPtr removed;
  {
    const std::unique_lock lock(mutex_);
    const auto found = channels_.find(id);
    if (found == channels_.end()) return;
    removed = std::move(found->second);
    channels_.erase(found);
  }
  (void)removed->Disconnect();
  Log().Info("channel removed from registry", {{"channelId", id.String()}});
}

void ChannelRegistryImpl::DisconnectAll() {
  std::vector<std::pair<Uuid, ChannelPtr>> all;
  {
    const std::unique_lock lock(mutex_);
    for (auto& [id, channel] : channels_) all.emplace_back(id, std::move(channel));
    channels_.clear();
  }
  // Side by side, so that a stop waits for the slowest channel rather than for each in turn; the
  // last hold on each goes in its own task too, since letting a channel go waits for its threads.
  TaskGroup disconnects;
  for (auto& entry : all) {
    const auto disconnect = [&entry](const Context&) {
      (void)entry.second->Disconnect();
      entry.second.reset();
      Log().Info("disconnected channel", {{"channelId", entry.first.String()}});
    };
    if (!disconnects.Spawn("disconnect channel", disconnect)) disconnect({});
  }
  disconnects.Join();
}

std::string ReportedStatus(const ChannelRegistry& registry, const Uuid& id,
                           std::string_view stored) {
  const ChannelPtr live = registry.Get(id);
  if (!live) return std::string(stored);
  return std::string(ToString(live->Status()));
}

}  // namespace ostrel::gateway
