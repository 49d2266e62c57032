#pragma once

// The chats of every channel, in `gateway_remotes`, and the members of group chats, in
// `gateway_remote_memberships`. Previews only move forward, except when the latest message is
// deleted; unread counts grow by one per received message applied. No operation deletes a chat
// row: deletion is a mark. Statements join the transaction that the context carries, else each
// commits by itself; the membership replacements run in a transaction of their own then.
// Keeps no state; safe from any thread.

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

struct ListOptions {
  int limit = 0;               // 0 or less: 50
  std::optional<Time> cursor;  // only chats whose latest message is strictly earlier
  std::string search;          // names that contain it (ASCII letters in any case)
  std::string type;            // empty: any
  bool only_pinned = false;
};

struct MembershipRow {
  std::string member_id;
  bool is_admin = false;
  Time joined_at;
};

class RemoteProjectionRepository {
 public:
  virtual ~RemoteProjectionRepository() = default;
  virtual Result<void> AddMember(const Context& ctx, const std::string& channel_id,
                                 const std::string& group_id, const MembershipRow& member) = 0;
  // Moves each chat's preview forward to its message, without counting anything unread.
  virtual Result<void> ApplyHistoricalMessages(
      const Context& ctx, const std::vector<projections::Message>& messages) = 0;
  // Moves the preview forward to the message, and counts a received one unread; a chat without
  // a row is left alone.
  virtual Result<void> ApplyLatestMessage(const Context& ctx,
                                          const projections::Message& message) = 0;
  // Points every chat of the channel at its newest message that is not deleted, when that is
  // newer than its preview.
  virtual Result<void> BackfillLastMessagePreview(const Context& ctx,
                                                  const std::string& channel_id) = 0;
  // Replaces every membership of the channel by the map's; an empty map changes nothing.
  virtual Result<void> BulkUpdateMemberships(
      const Context& ctx, const std::string& channel_id,
      const std::map<std::string, std::vector<MembershipRow>>& groups) = 0;
  virtual Result<std::optional<projections::Remote>> Find(const Context& ctx,
                                                          const std::string& channel_id,
                                                          const std::string& remote_id) = 0;
  virtual Result<std::map<std::string, projections::Remote>> FindAllByChannel(
      const Context& ctx, const std::string& channel_id) = 0;
  virtual Result<bool> InsertIfNew(const Context& ctx, const projections::Remote& remote) = 0;
  virtual Result<std::vector<projections::Remote>> List(const Context& ctx,
                                                        const std::string& channel_id,
                                                        const ListOptions& options) = 0;
  // When the chat's preview names `expected_id`, points it at the chat's newest other message
  // that is not deleted, or at nothing.
  virtual Result<void> RecomputePreviewIfLatest(const Context& ctx, const std::string& channel_id,
                                                const std::string& remote_id,
                                                const std::string& expected_id) = 0;
  virtual Result<void> RemoveMember(const Context& ctx, const std::string& channel_id,
                                    const std::string& group_id, const std::string& member_id) = 0;
  virtual Result<void> ResetUnreadCount(const Context& ctx, const std::string& channel_id,
                                        const std::string& remote_id) = 0;
  // Every column but the key and the creation time; version + 1.
  virtual Result<void> Save(const Context& ctx, const projections::Remote& remote) = 0;
  virtual Result<void> UpdateAvatar(const Context& ctx, const std::string& channel_id,
                                    const std::string& remote_id,
                                    const std::string& avatar_url) = 0;
  virtual Result<void> UpdateMembership(const Context& ctx, const std::string& channel_id,
                                        const std::string& group_id,
                                        const std::vector<MembershipRow>& members) = 0;
  virtual Result<void> UpsertAll(const Context& ctx,
                                 const std::vector<projections::Remote>& remotes) = 0;
  // Names and avatars only, for existing chats; new chats are inserted whole.
  virtual Result<void> UpsertContactSnapshot(const Context& ctx,
                                             const std::vector<projections::Remote>& remotes) = 0;
};

class SqliteRemoteProjectionRepository final : public RemoteProjectionRepository {
 public:
  explicit SqliteRemoteProjectionRepository(const SqliteStore& store,
                                            const Clock& clock = SystemClock())
      : store_(store), clock_(clock) {}

  Result<void> AddMember(const Context& ctx, const std::string& channel_id,
                         const std::string& group_id, const MembershipRow& member) override;
  Result<void> ApplyHistoricalMessages(const Context& ctx,
                                       const std::vector<projections::Message>& messages) override;
  Result<void> ApplyLatestMessage(const Context& ctx, const projections::Message& message) override;
  Result<void> BackfillLastMessagePreview(const Context& ctx,
                                          const std::string& channel_id) override;
  Result<void> BulkUpdateMemberships(
      const Context& ctx, const std::string& channel_id,
      const std::map<std::string, std::vector<MembershipRow>>& groups) override;
  Result<std::optional<projections::Remote>> Find(const Context& ctx, const std::string& channel_id,
                                                  const std::string& remote_id) override;
  Result<std::map<std::string, projections::Remote>> FindAllByChannel(
      const Context& ctx, const std::string& channel_id) override;
  Result<bool> InsertIfNew(const Context& ctx, const projections::Remote& remote) override;
  Result<std::vector<projections::Remote>> List(const Context& ctx, const std::string& channel_id,
                                                const ListOptions& options) override;
  Result<void> RecomputePreviewIfLatest(const Context& ctx, const std::string& channel_id,
                                        const std::string& remote_id,
                                        const std::string& expected_id) override;
  Result<void> RemoveMember(const Context& ctx, const std::string& channel_id,
                            const std::string& group_id, const std::string& member_id) override;
  Result<void> ResetUnreadCount(const Context& ctx, const std::string& channel_id,
                                const std::string& remote_id) override;
  Result<void> Save(const Context& ctx, const projections::Remote& remote) override;
  Result<void> UpdateAvatar(const Context& ctx, const std::string& channel_id,
                            const std::string& remote_id, const std::string& avatar_url) override;
  Result<void> UpdateMembership(const Context& ctx, const std::string& channel_id,
                                const std::string& group_id,
                                const std::vector<MembershipRow>& members) override;
  Result<void> UpsertAll(const Context& ctx,
                         const std::vector<projections::Remote>& remotes) override;
  Result<void> UpsertContactSnapshot(const Context& ctx,
                                     const std::vector<projections::Remote>& remotes) override;

 private:
  // Runs `work` in the context's transaction, else in one of its own.
  template <typename Work>
  Result<void> InTx(const Context& ctx, Work work);

  const SqliteStore& store_;
  const Clock& clock_;
};

}  // namespace ostrel::gateway
