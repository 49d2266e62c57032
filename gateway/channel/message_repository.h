#pragma once

// The messages of every channel, in `gateway_messages`: one row per platform message of a
// channel, whoever writes it first (the message projector or a history batch) keeping its row
// id. Receipts only move forward; deletion is a mark. Statements join the transaction that the
// context carries, else each commits by itself. Keeps no state; safe from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/channel/projections.h"
#include "gateway/core/store.h"

namespace ostrel::gateway {

struct CursorOptions {
  int limit = 0;               // 0 or less: 50
  std::optional<Time> before;  // only rows that occurred strictly earlier
};

class MessageProjectionRepository {
 public:
  virtual ~MessageProjectionRepository() = default;
  virtual Result<std::optional<projections::Message>> Find(const Context& ctx,
                                                           const std::string& id) = 0;
  virtual Result<std::optional<projections::Message>> FindByPlatformID(
      const Context& ctx, const std::string& channel_id, const std::string& platform_id) = 0;
  // The channel's chats addressed in the "lid" space, each once.
  virtual Result<std::vector<std::string>> FindDistinctLIDRemoteIDs(
      const Context& ctx, const std::string& channel_id) = 0;
  // False when the channel already has a row for that platform message; `observed_at` is the
  // moment of the write.
  virtual Result<bool> InsertIfNew(const Context& ctx, const projections::Message& message) = 0;
  // Marks the row of the channel's message `platform_id` as told to the daemon. True only the
  // first time for the row, whoever wrote it; false once marked, or without a row. Run it in the
  // transaction that stages the daemon's event, so that the mark and the event stand together.
  virtual Result<bool> MarkAnnounced(const Context& ctx, const std::string& channel_id,
                                     const std::string& platform_id) = 0;
  // Newest first (by occurrence, then observation).
  virtual Result<std::vector<projections::Message>> ListByRemote(const Context& ctx,
                                                                 const std::string& channel_id,
                                                                 const std::string& remote_id,
                                                                 const CursorOptions& options) = 0;
  // Moves every row of an old chat address to the new one; gives the rows changed.
  virtual Result<std::vector<projections::Message>> RewriteRemoteIDs(
      const Context& ctx, const std::string& channel_id,
      const std::map<std::string, std::string>& old_to_new) = 0;
  // Upsert by row id: content, receipts, edit and deletion marks, `observed_at`; version + 1.
  virtual Result<void> Save(const Context& ctx, const projections::Message& message) = 0;
  // The later of the stored and the given time; version + 1.
  virtual Result<void> UpdateDelivered(const Context& ctx, const std::string& id, Time at) = 0;
  virtual Result<void> UpdateSeen(const Context& ctx, const std::string& id, Time at) = 0;
  // Inserts what is new, in chunks of 500, then merges the receipts the records carry into their
  // rows, new or old; gives the number inserted. Stops at the first failure: without a
  // transaction, the chunks before it stay written.
  virtual Result<int> UpsertAllIfNew(const Context& ctx,
                                     const std::vector<projections::Message>& messages) = 0;
};

class SqliteMessageProjectionRepository final : public MessageProjectionRepository {
 public:
  explicit SqliteMessageProjectionRepository(const SqliteStore& store,
                                             const Clock& clock = SystemClock())
      : store_(store), clock_(clock) {}

  Result<std::optional<projections::Message>> Find(const Context& ctx,
                                                   const std::string& id) override;
  Result<std::optional<projections::Message>> FindByPlatformID(
      const Context& ctx, const std::string& channel_id, const std::string& platform_id) override;
  Result<std::vector<std::string>> FindDistinctLIDRemoteIDs(const Context& ctx,
                                                            const std::string& channel_id) override;
  Result<bool> InsertIfNew(const Context& ctx, const projections::Message& message) override;
  Result<bool> MarkAnnounced(const Context& ctx, const std::string& channel_id,
                             const std::string& platform_id) override;
  Result<std::vector<projections::Message>> ListByRemote(const Context& ctx,
                                                         const std::string& channel_id,
                                                         const std::string& remote_id,
                                                         const CursorOptions& options) override;
  Result<std::vector<projections::Message>> RewriteRemoteIDs(
      const Context& ctx, const std::string& channel_id,
      const std::map<std::string, std::string>& old_to_new) override;
  Result<void> Save(const Context& ctx, const projections::Message& message) override;
  Result<void> UpdateDelivered(const Context& ctx, const std::string& id, Time at) override;
  Result<void> UpdateSeen(const Context& ctx, const std::string& id, Time at) override;
  Result<int> UpsertAllIfNew(const Context& ctx,
                             const std::vector<projections::Message>& messages) override;

 private:
  const SqliteStore& store_;
  const Clock& clock_;
};

}  // namespace ostrel::gateway
