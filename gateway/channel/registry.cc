#include "gateway/channel/registry.h"

#include <mutex>
#include <utility>

#include "base/log.h"

namespace ostrel::gateway {

std::size_t ChannelRegistryImpl::Count() const {
  const std::shared_lock lock(mutex_);
  return channels_.size();
}

std::shared_ptr<Channel> ChannelRegistryImpl::Get(const Uuid& channel_id) const {
  const std::shared_lock lock(mutex_);
  const auto found = channels_.find(channel_id);
  return found == channels_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Channel>> ChannelRegistryImpl::Register(const Context&,
                                                               const Uuid& channel_id,
                                                               const ChannelConfig& config) {
  const std::unique_lock lock(mutex_);
  if (const auto found = channels_.find(channel_id); found != channels_.end()) {
    return found->second;
  }
  TRY_ASSIGN(std::shared_ptr<Channel> channel, factory_.Create(channel_id, config));
  channels_.emplace(channel_id, channel);
  Log().Info("channel registered in registry", {{"channelId", channel_id}});
  return channel;
}

void ChannelRegistryImpl::Remove(const Uuid& channel_id) {
  std::shared_ptr<Channel> removed;
  {
    const std::unique_lock lock(mutex_);
    const auto found = channels_.find(channel_id);
    if (found == channels_.end()) return;
    removed = std::move(found->second);
    channels_.erase(found);
  }
  (void)removed->Disconnect();
  Log().Info("channel removed from registry", {{"channelId", channel_id}});
}

void ChannelRegistryImpl::DisconnectAll() {
  std::map<Uuid, std::shared_ptr<Channel>> all;
  {
    const std::unique_lock lock(mutex_);
    all = std::exchange(channels_, {});
  }
  for (const auto& [channel_id, channel] : all) {
    (void)channel->Disconnect();
    Log().Info("disconnected channel", {{"channelId", channel_id}});
  }
}

}  // namespace ostrel::gateway
