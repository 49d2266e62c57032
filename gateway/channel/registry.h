#pragma once

// The live channels of the process: at most one per channel identifier, made through the factory
// on the first Register and kept until removed or the gateway stops.
//
// Callers share ownership of what they get, so a channel that is removed while a request still
// uses it stays valid until that request lets go; it is unlinked under the lock and disconnected
// outside it, so a slow disconnect holds up no other channel. Callers never end a live channel
// themselves. Safe from any thread; the factory's Create runs under the lock and must not call
// back into the registry.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "gateway/channel/port.h"

namespace ostrel::gateway {

using ChannelPtr = std::shared_ptr<Channel>;

class ChannelRegistry {
 public:
  virtual ~ChannelRegistry() = default;
  virtual std::size_t Count() const = 0;
  // Disconnects every live channel and forgets them all.
  virtual void DisconnectAll() = 0;
  virtual ChannelPtr Get(const Uuid& id) const = 0;
  // The live channel held for `id`, else a new one from the factory (its error is returned and
  // nothing is held). `config` matters only for a new one. "INTEGRATION_NOT_FOUND" for a channel
  // whose row is gone.
  virtual Result<ChannelPtr> Register(const Context& ctx, const Uuid& id,
                                      const ChannelConfig& config) = 0;
  // Forgets the live channel of `id` and disconnects it; nothing when none is held.
  virtual void Remove(const Uuid& id) = 0;
};

class ChannelRegistryImpl final : public ChannelRegistry {
 public:
  // Whether the stored channel `id` still exists. Asked under the lock before a new live channel
  // is made for it, so that a caller that read the row before a delete cannot bring the channel
  // back: the delete removes the live channel again once the row is gone, which either finds it or
  // comes before the question, whose answer is then no.
  using Stored = std::function<Result<bool>(const Uuid& id)>;

  explicit ChannelRegistryImpl(ChannelFactory& factory, Stored stored = {})
      : factory_(factory), stored_(std::move(stored)) {}

  std::size_t Count() const override;
  void DisconnectAll() override;
  ChannelPtr Get(const Uuid& id) const override;
  Result<ChannelPtr> Register(const Context& ctx, const Uuid& id,
                              const ChannelConfig& config) override;
  void Remove(const Uuid& id) override;

 private:
  ChannelFactory& factory_;
  const Stored stored_;
  mutable std::shared_mutex mutex_;
  std::map<Uuid, ChannelPtr> channels_;  // guarded by mutex_
};

// The status to report of a stored channel whose row says `stored`: while a live channel exists,
// what it says of its link, since the row lags behind it while the event of a change is on its
// way or waits for the database to write again; without one, the row's.
std::string ReportedStatus(const ChannelRegistry& registry, const Uuid& id,
                           std::string_view stored);

}  // namespace ostrel::gateway
