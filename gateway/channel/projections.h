#pragma once

// The read models of the gateway's chats and messages: one record per row of `gateway_remotes`
// and `gateway_messages`, with the small changes that projectors apply before saving. They carry
// no events and no version logic; the repositories set the version and update time when saving.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace ostrel::gateway::projections {

struct Message {
  std::string id;  // the gateway's row id, a UUID
  std::string channel_id;
  std::string remote_id;
  std::string platform_message_id;
  std::string direction;  // "SENT" or "RECEIVED"
  std::string platform;
  std::string sender_remote_id;
  std::string content;  // raw JSON
  Time occurred_at;
  Time observed_at;
  std::optional<Time> delivered_at;
  std::optional<Time> seen_at;
  std::optional<Time> edited_at;
  std::optional<Time> deleted_at;
  std::int64_t version = 0;

  // Receipts only move forward: set when absent or strictly later.
  void ApplyDelivered(Time at);
  void ApplySeen(Time at);
  void ApplyEdited(std::string new_content, Time at);
  void ApplySoftDelete(Time at);
};

struct Remote {
  std::string channel_id;
  std::string remote_id;
  std::string type;  // "USER", "GROUP" or "BROADCAST"
  std::string platform;
  std::string name;
  std::string avatar_url;  // empty for none
  bool is_blocked = false;
  std::optional<Time> pinned_at;
  bool archived = false;
  std::optional<Time> mute_expiration;
  bool marked_as_unread = false;
  std::int64_t unread_message_count = 0;
  std::optional<Time> last_message_at;
  std::optional<std::string> last_message_id;  // the row id of the latest message
  std::optional<Time> deleted_at;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;

  // One more unread message; it becomes the latest when strictly later than the latest.
  void ApplyMessageReceived(const std::string& message_id, Time occurred_at);
  void ApplyMessageSent(const std::string& message_id, Time occurred_at);
  void ApplyChatSeen();
  void ApplyPinned(Time at) { pinned_at = at; }
  void ApplyUnpinned() { pinned_at.reset(); }
  void ApplyArchived() { archived = true; }
  void ApplyUnarchived() { archived = false; }
  void ApplyMuted(Time until) { mute_expiration = until; }
  void ApplyUnmuted() { mute_expiration.reset(); }
  void ApplyMarkedAsUnread() { marked_as_unread = true; }
  void ApplyMirrorDiff(std::string new_name, std::string new_avatar_url, bool blocked);
};

}  // namespace ostrel::gateway::projections
