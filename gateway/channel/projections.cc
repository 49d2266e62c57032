/*
 * Applies single changes to chat and message rows held in memory; the caller saves the row
 * afterwards.
 */
#include "gateway/channel/projections.h"

namespace ostrel::gateway::projections {
namespace {

// An equal or earlier time leaves the slot alone, so receipts may come twice or out of order:
// 12:05 and then 12:03 keeps 12:05.
void MoveForward(std::optional<Time>& slot, Time at) {
  if (!slot || at > *slot) slot = at;
}

}  // namespace

void Message::ApplyDelivered(Time at) { MoveForward(delivered_at, at); }
void Message::ApplySeen(Time at) { MoveForward(seen_at, at); }

void Message::ApplyEdited(std::string new_content, Time at) {
  content = std::move(new_content);
  edited_at = at;
}

void Message::ApplySoftDelete(Time at) { deleted_at = at; }

void Remote::ApplyMessageReceived(const std::string& message_id, Time occurred_at) {
  // Counted even when the message is older than the latest one, which then stays.
  ++unread_message_count;
  ApplyMessageSent(message_id, occurred_at);
}

void Remote::ApplyMessageSent(const std::string& message_id, Time occurred_at) {
  // Time and id change together, so that the id names the message the time belongs to.
  if (!last_message_at || occurred_at > *last_message_at) {
    last_message_at = occurred_at;
    last_message_id = message_id;
  }
}

void Remote::ApplyChatSeen() {
  unread_message_count = 0;
  marked_as_unread = false;
}

void Remote::ApplyMirrorDiff(std::string new_name, std::string new_avatar_url, bool blocked) {
  name = std::move(new_name);
  avatar_url = std::move(new_avatar_url);
  is_blocked = blocked;
}

}  // namespace ostrel::gateway::projections
