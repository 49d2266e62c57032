#pragma once

// Stores the Channel aggregate in `gateway_channels`. Every operation joins the transaction that
// the context carries; `Save` otherwise runs in a unit of work of its own, so that a channel's row
// and its events commit together or not at all. A lookup that finds nothing gives an empty
// optional, not an error. Keeps no state; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/channel.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

class ChannelRepository {
 public:
  virtual ~ChannelRepository() = default;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
  // Whatever its status, "DELETED" included.
  virtual Result<std::optional<entities::Channel>> Find(const Context& ctx,
                                                        const std::string& id) = 0;
  // The owner's channels that are not "DELETED", newest first, and how many there are in all.
  virtual Result<std::pair<std::vector<entities::Channel>, std::int64_t>> FindAll(
      const Context& ctx, const std::string& owner_id, std::int64_t limit, std::int64_t offset) = 0;
  // "CONNECTED" or "CONNECTING" with an owner remote id, oldest first.
  virtual Result<std::vector<entities::Channel>> FindAllActive(const Context& ctx) = 0;
  // Every channel that a connection has begun for: "CONNECTING", "CONNECTED" or "DISCONNECTED",
  // linked or not, oldest first.
  virtual Result<std::vector<entities::Channel>> FindAllStarted(const Context& ctx) = 0;
  // Every device that a channel records as its own.
  virtual Result<std::vector<std::string>> FindDevices(const Context& ctx) = 0;
  // A channel of any owner with that name that is not "DELETED".
  virtual Result<std::optional<entities::Channel>> FindByName(const Context& ctx,
                                                              const std::string& name) = 0;
  // The owner's newest channel of the platform that is not "DELETED".
  virtual Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(
      const Context& ctx, const std::string& owner_id, const std::string& platform) = 0;
  // Stores the pending events, then upserts the row: the stored version plus one, the stored
  // creation time. Empties the pending events whatever happens. The recorded device is written
  // only by SaveDevice: a new row has none.
  virtual Result<void> Save(const Context& ctx, entities::Channel& channel) = 0;
  // Records the device the channel runs on (empty: none). A device is one channel's: another
  // channel that recorded it has none from then on. Nothing for a channel without a row.
  virtual Result<void> SaveDevice(const Context& ctx, const std::string& id,
                                  const std::string& device_id) = 0;
};

class SqliteChannelRepository final : public ChannelRepository {
 public:
  SqliteChannelRepository(const SqliteStore& store, DomainEventRepository& domain_event_repo,
                          UnitOfWork& uow, const Clock& clock = SystemClock())
      : store_(store), domain_event_repo_(domain_event_repo), uow_(uow), clock_(clock) {}

  Result<void> Delete(const Context& ctx, const std::string& id) override;
  Result<std::optional<entities::Channel>> Find(const Context& ctx, const std::string& id) override;
  Result<std::pair<std::vector<entities::Channel>, std::int64_t>> FindAll(
      const Context& ctx, const std::string& owner_id, std::int64_t limit,
      std::int64_t offset) override;
  Result<std::vector<entities::Channel>> FindAllActive(const Context& ctx) override;
  Result<std::vector<entities::Channel>> FindAllStarted(const Context& ctx) override;
  Result<std::vector<std::string>> FindDevices(const Context& ctx) override;
  Result<std::optional<entities::Channel>> FindByName(const Context& ctx,
                                                      const std::string& name) override;
  Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(
      const Context& ctx, const std::string& owner_id, const std::string& platform) override;
  Result<void> Save(const Context& ctx, entities::Channel& channel) override;
  Result<void> SaveDevice(const Context& ctx, const std::string& id,
                          const std::string& device_id) override;

 private:
  const SqliteStore& store_;
  DomainEventRepository& domain_event_repo_;
  UnitOfWork& uow_;
  const Clock& clock_;
};

}  // namespace ostrel::gateway
