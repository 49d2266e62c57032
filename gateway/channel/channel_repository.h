#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/channel.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

struct ChannelPage {
  std::vector<entities::Channel> channels;
  std::int64_t total = 0;
};

// Stores and loads channels in `gateway_channels`. Every operation joins the unit of work that its
// context carries; a lookup that finds no row gives nothing, not an error. Rows whose status is
// "DELETED" are found by id only.
class ChannelRepository {
 public:
  virtual ~ChannelRepository() = default;

  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<entities::Channel>> Find(const Context& ctx,
                                                        const std::string& id) = 0;
  // The owner's channels, newest first, with the count of them all.
  virtual Result<ChannelPage> FindAll(const Context& ctx, const std::string& owner_id,
                                      std::int64_t limit, std::int64_t offset) = 0;
  // "CONNECTED" or "CONNECTING" with a linked account, oldest first.
  virtual Result<std::vector<entities::Channel>> FindAllActive(const Context& ctx) = 0;
  virtual Result<std::optional<entities::Channel>> FindByName(const Context& ctx,
                                                              const std::string& name) = 0;
  // The owner's newest channel of the platform.
  virtual Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(
      const Context& ctx, const std::string& owner_id, const std::string& platform) = 0;
  // Stores the channel's pending events and its row together, in one transaction: the caller's
  // unit of work, or one of its own. The pending events are handed over whatever happens.
  virtual Result<void> Save(const Context& ctx, entities::Channel& channel) = 0;
};

class SqliteChannelRepository final : public ChannelRepository {
 public:
  SqliteChannelRepository(const SqliteStore& store, DomainEventRepository& events,
                          UnitOfWork& unit_of_work, const Clock& clock = SystemClock())
      : store_(store), events_(events), unit_of_work_(unit_of_work), clock_(clock) {}

  Result<void> Delete(const Context& ctx, const std::string& id) override;
  Result<std::optional<entities::Channel>> Find(const Context& ctx, const std::string& id) override;
  Result<ChannelPage> FindAll(const Context& ctx, const std::string& owner_id, std::int64_t limit,
                              std::int64_t offset) override;
  Result<std::vector<entities::Channel>> FindAllActive(const Context& ctx) override;
  Result<std::optional<entities::Channel>> FindByName(const Context& ctx,
                                                      const std::string& name) override;
  Result<std::optional<entities::Channel>> FindByOwnerAndPlatform(
      const Context& ctx, const std::string& owner_id, const std::string& platform) override;
  Result<void> Save(const Context& ctx, entities::Channel& channel) override;

 private:
  const SqliteStore& store_;
  DomainEventRepository& events_;
  UnitOfWork& unit_of_work_;
  const Clock& clock_;
};

}  // namespace ostrel::gateway
