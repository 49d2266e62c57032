#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "gateway/channel/port.h"

namespace ostrel::gateway {

// The process's live channels: at most one per channel identifier, made through the factory the
// first time it is registered and kept until it is removed or all are disconnected. The registry
// alone makes and ends them; callers share them, and one that a caller still holds stays usable
// until that caller lets go, even after its removal.
class ChannelRegistry {
 public:
  virtual ~ChannelRegistry() = default;

  virtual std::size_t Count() const = 0;
  // Disconnects every live channel and forgets them all.
  virtual void DisconnectAll() = 0;
  virtual std::shared_ptr<Channel> Get(const Uuid& channel_id) const = 0;
  // The live channel held for the identifier, else a new one from the factory (whose failure is
  // returned, and nothing is held). Two calls for one identifier give the same live channel; the
  // configuration of the later is ignored.
  virtual Result<std::shared_ptr<Channel>> Register(const Context& ctx, const Uuid& channel_id,
                                                    const ChannelConfig& config) = 0;
  // Forgets the live channel and disconnects it; an identifier not held is ignored.
  virtual void Remove(const Uuid& channel_id) = 0;
};

// Making a live channel happens under the registry's lock, so that two requests for one channel
// never make two; disconnecting happens outside it, so that a slow platform holds up nobody else.
class ChannelRegistryImpl final : public ChannelRegistry {
 public:
  explicit ChannelRegistryImpl(ChannelFactory& factory) : factory_(factory) {}

  std::size_t Count() const override;
  void DisconnectAll() override;
  std::shared_ptr<Channel> Get(const Uuid& channel_id) const override;
  Result<std::shared_ptr<Channel>> Register(const Context& ctx, const Uuid& channel_id,
                                            const ChannelConfig& config) override;
  void Remove(const Uuid& channel_id) override;

 private:
  ChannelFactory& factory_;
  mutable std::shared_mutex mutex_;
  std::map<Uuid, std::shared_ptr<Channel>> channels_;  // guarded by mutex_
};

}  // namespace ostrel::gateway
