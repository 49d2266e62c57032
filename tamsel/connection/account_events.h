#pragma once

// The events of presence, privacy, names, pictures, identities, the blocklist and groups: what the
// account's notifications and presence nodes report. Plain records; part of the client's Event set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/groups/group_info.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

// The account's privacy settings, one value per category exactly as the service names it; empty
// while a category is unknown.
struct PrivacySettings {
  std::string group_add;      // "groupadd"
  std::string last_seen;      // "last"
  std::string status;         // "status"
  std::string profile;        // "profile"
  std::string read_receipts;  // "readreceipts"
  std::string call_add;       // "calladd"
  std::string online;         // "online"
  std::string messages;       // "messages"
  std::string defense;        // "defense"
  std::string stickers;       // "stickers"
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

// A group reference in a community link change.
struct GroupLinkChange {
  std::string type;           // "parent_group", "sub_group" and so on, as sent
  std::string unlink_reason;  // for unlinks only
  GroupLinkTarget group;
};

struct GroupDelete {
  bool deleted = false;
  std::string delete_reason;
};

namespace events {

// A contact went online or offline.
struct Presence {
  JID from;
  bool unavailable = false;
  Time last_seen;  // the zero time when unknown or hidden
};

// Someone is typing or recording in a chat, or stopped.
struct ChatPresence {
  MessageSource source;
  std::string state;  // "composing", "paused", or whatever the service sent
  std::string media;  // "audio" while recording a voice note, else empty
};

// The account's privacy settings changed on another device. `new_settings` holds all settings
// after the change; the flags name the categories that the change carried.
struct PrivacySettings {
  tamsel::PrivacySettings new_settings;
  bool group_add_changed = false;
  bool last_seen_changed = false;
  bool status_changed = false;
  bool profile_changed = false;
  bool read_receipts_changed = false;
  bool online_changed = false;
  bool call_add_changed = false;
  bool messages_changed = false;
  bool defense_changed = false;
  bool stickers_changed = false;
};

// A contact's display name changed. `message` is the message that carried it, when one did.
struct PushName {
  JID jid;
  JID jid_alt;
  std::shared_ptr<const MessageInfo> message;
  std::string old_push_name;
  std::string new_push_name;
};

// A business's verified name changed.
struct BusinessName {
  JID jid;
  std::shared_ptr<const MessageInfo> message;
  std::string old_business_name;
  std::string new_business_name;
};

// A user's or group's profile picture was set or removed.
struct Picture {
  JID jid;
  JID author;  // empty when not given
  Time timestamp;
  bool remove = false;
  std::string picture_id;  // empty for a removal
};

// A contact's identity key changed; its sessions were dropped.
struct IdentityChange {
  JID jid;
  Time timestamp;
  bool implicit = false;
};

// A contact's status text changed.
struct UserAbout {
  JID jid;
  std::string status;
  Time timestamp;
};

struct BlocklistChange {
  JID jid;
  std::string action;  // "block" or "unblock"
};

// The account's blocklist changed on another device.
struct Blocklist {
  std::string action;
  std::string dhash;
  std::string prev_dhash;
  std::vector<BlocklistChange> changes;
};

// The account was added to a group, or created one.
struct JoinedGroup {
  std::string reason;
  std::string type;
  std::string create_key;
  std::optional<JID> sender;
  std::optional<JID> sender_pn;
  std::string notify;
  tamsel::GroupInfo group_info;
};

// A change of a group. Every optional field is set only when the change carried it.
struct GroupInfo {
  JID jid;
  std::string notify;
  std::optional<JID> sender;
  std::optional<JID> sender_pn;
  Time timestamp;

  std::optional<GroupName> name;
  std::optional<GroupTopic> topic;
  std::optional<GroupLocked> locked;
  std::optional<GroupAnnounce> announce;
  std::optional<GroupEphemeral> ephemeral;
  std::optional<GroupMembershipApprovalMode> membership_approval_mode;
  std::optional<GroupDelete> delete_;
  std::optional<GroupLinkChange> link;
  std::optional<GroupLinkChange> unlink;
  std::optional<std::string> new_invite_link;

  std::string prev_participant_version_id;
  std::string participant_version_id;
  std::string join_reason;

  std::vector<JID> join;
  std::vector<JID> leave;
  std::vector<JID> promote;
  std::vector<JID> demote;

  bool suspended = false;
  bool unsuspended = false;

  // Every child that is no known change, as it came.
  std::vector<Node> unknown_changes;
};

}  // namespace events
}  // namespace ostrel::tamsel
