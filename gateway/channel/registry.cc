#include "gateway/channel/registry.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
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
  std::map<Uuid, ChannelPtr> all;
  {
    const std::unique_lock lock(mutex_);
    all.swap(channels_);
  }
  for (const auto& [id, channel] : all) {
    (void)channel->Disconnect();
    Log().Info("disconnected channel", {{"channelId", id.String()}});
  }
}

std::string ReportedStatus(const ChannelRegistry& registry, const Uuid& id,
                           std::string_view stored) {
  const ChannelPtr live = registry.Get(id);
  if (!live) return std::string(stored);
  return std::string(ToString(live->Status()));
}

}  // namespace ostrel::gateway
