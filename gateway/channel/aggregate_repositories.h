#pragma once

// Loads and saves the Remote and Message aggregates over the read models' tables, storing their
// pending events first. Nothing in the gateway takes them yet; they are offered for the chat and
// message rules of the aggregates. Statements join the transaction that the context carries.
// Keep no state; safe from any thread.

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/remote_message.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"

namespace ostrel::gateway {

class RemoteRepository {
 public:
  virtual ~RemoteRepository() = default;
  virtual Result<std::optional<entities::Remote>> Find(const Context& ctx,
                                                       const std::string& channel_id,
                                                       const std::string& remote_id) = 0;
  virtual Result<void> Save(const Context& ctx, entities::Remote& remote) = 0;
};

class MessageRepository {
 public:
  virtual ~MessageRepository() = default;
  virtual Result<std::optional<entities::Message>> Find(const Context& ctx,
                                                        const std::string& id) = 0;
  virtual Result<void> Save(const Context& ctx, entities::Message& message) = 0;
};

// A remote's identity is derived from its channel and address, the same on every load.
class SqliteRemoteRepository final : public RemoteRepository {
 public:
  SqliteRemoteRepository(const SqliteStore& store, DomainEventRepository& domain_event_repo)
      : store_(store), domain_event_repo_(domain_event_repo) {}
  Result<std::optional<entities::Remote>> Find(const Context& ctx, const std::string& channel_id,
                                               const std::string& remote_id) override;
  Result<void> Save(const Context& ctx, entities::Remote& remote) override;

 private:
  const SqliteStore& store_;
  DomainEventRepository& domain_event_repo_;
};

// The table keeps no owner, sender or kind: a loaded message has an empty owner and the kind
// "TEXT", and a new row an empty sender.
class SqliteMessageRepository final : public MessageRepository {
 public:
  SqliteMessageRepository(const SqliteStore& store, DomainEventRepository& domain_event_repo)
      : store_(store), domain_event_repo_(domain_event_repo) {}
  Result<std::optional<entities::Message>> Find(const Context& ctx, const std::string& id) override;
  Result<void> Save(const Context& ctx, entities::Message& message) override;

 private:
  const SqliteStore& store_;
  DomainEventRepository& domain_event_repo_;
};

}  // namespace ostrel::gateway
