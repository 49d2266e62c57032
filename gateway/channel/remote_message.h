#pragma once

// The Remote and Message aggregates: the rules for changing a chat or a message, with the error
// of each refused change and the event of each accepted one. They exist only as rebuilt from
// their rows by their repositories, which save them with their pending events. A refused change
// leaves everything as it was; an accepted one raises exactly one event and one version.
// Not shared between threads.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/entity.h"

namespace ostrel::gateway::entities {

struct ReconstructRemoteParams {
  Uuid id;
  Uuid channel_id;
  std::string remote_id;
  std::string remote_type;
  std::string owner_id;
  std::string platform;
  std::optional<Time> deleted_at;
  std::optional<Time> pinned_at;
  bool archived = false;
  std::optional<Time> mute_expiration;
  bool marked_as_unread = false;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;
};

class Remote : public BaseEntity {
 public:
  const Uuid& ChannelID() const { return channel_id_; }
  const std::string& RemoteID() const { return remote_id_; }
  const std::string& RemoteType() const { return remote_type_; }
  const std::string& OwnerID() const { return owner_id_; }
  const std::string& Platform() const { return platform_; }
  const std::optional<Time>& DeletedAt() const { return deleted_at_; }
  const std::optional<Time>& PinnedAt() const { return pinned_at_; }
  bool Archived() const { return archived_; }
  const std::optional<Time>& MuteExpiration() const { return mute_expiration_; }
  bool MarkedAsUnread() const { return marked_as_unread_; }

  Result<void> Pin(Time at);
  Result<void> Unpin();  // also of a deleted chat
  Result<void> Archive();
  Result<void> Unarchive();  // also of a deleted chat
  Result<void> Mute(Time until);
  Result<void> Unmute();
  Result<void> MarkAsUnread();
  Result<void> MarkChatSeen();
  Result<void> MarkDeleted(Time at);

 private:
  friend Remote ReconstructRemote(const ReconstructRemoteParams& params);
  // The version and update time, and the event of `name` with the chat's payload.
  void Raise(std::string_view name, Time at, const Clock& clock = SystemClock());

  Uuid channel_id_;
  std::string remote_id_;
  std::string remote_type_;
  std::string owner_id_;
  std::string platform_;
  std::optional<Time> deleted_at_;
  std::optional<Time> pinned_at_;
  bool archived_ = false;
  std::optional<Time> mute_expiration_;
  bool marked_as_unread_ = false;
};

Remote ReconstructRemote(const ReconstructRemoteParams& params);

struct ReconstructMessageParams {
  Uuid id;
  Uuid channel_id;
  std::string remote_id;
  std::string platform_message_id;
  std::string direction;
  std::string content;
  std::string owner_id;
  Time occurred_at;
  std::optional<Time> edited_at;
  std::optional<Time> deleted_at;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;
  std::string sender_remote_id;
  std::string platform;
  std::string message_type;
};

class Message : public BaseEntity {
 public:
  const Uuid& ChannelID() const { return channel_id_; }
  const std::string& RemoteID() const { return remote_id_; }
  const std::string& PlatformMessageID() const { return platform_message_id_; }
  const std::string& Direction() const { return direction_; }
  const std::string& Content() const { return content_; }
  const std::string& OwnerID() const { return owner_id_; }
  const Time& OccurredAt() const { return occurred_at_; }
  const std::optional<Time>& EditedAt() const { return edited_at_; }
  const std::optional<Time>& DeletedAt() const { return deleted_at_; }
  const std::string& Platform() const { return platform_; }

  // Any number of times, of a message of either direction; never of a deleted one.
  Result<void> Edit(std::string content, Time at);
  Result<void> SoftDelete(Time at);

 private:
  friend Message ReconstructMessage(const ReconstructMessageParams& params);

  Uuid channel_id_;
  std::string remote_id_;
  std::string platform_message_id_;
  std::string direction_;
  std::string content_;
  std::string owner_id_;
  Time occurred_at_;
  std::optional<Time> edited_at_;
  std::optional<Time> deleted_at_;
  std::string sender_remote_id_;
  std::string platform_;
  std::string message_type_;
};

Message ReconstructMessage(const ReconstructMessageParams& params);

}  // namespace ostrel::gateway::entities
