#pragma once

// What the service says about a group. Plain values; a field the service did not send keeps its
// zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

struct GroupName {
  std::string name;
  Time name_set_at;
  JID name_set_by;
  JID name_set_by_pn;
};

struct GroupTopic {
  std::string topic;
  std::string topic_id;
  Time topic_set_at;
  JID topic_set_by;
  JID topic_set_by_pn;
  bool topic_deleted = false;
};

struct GroupLocked {
  bool is_locked = false;
};

struct GroupAnnounce {
  bool is_announce = false;
  std::string announce_version_id;
};

struct GroupEphemeral {
  bool is_ephemeral = false;
  std::uint32_t disappearing_timer = 0;  // seconds
};

struct GroupIncognito {
  bool is_incognito = false;
};

struct GroupParent {
  bool is_parent = false;
  std::string default_membership_approval_mode;
};

struct GroupLinkedParent {
  JID linked_parent_jid;
};

struct GroupIsDefaultSub {
  bool is_default_sub_group = false;
};

struct GroupMembershipApprovalMode {
  bool is_join_approval_required = false;
};

// Why a member could not be added directly, and until when the invitation stands.
struct GroupParticipantAddRequest {
  std::string code;
  Time expiration;
};

struct GroupParticipant {
  // As the service lists the member: a LID or a phone-number JID.
  JID jid;
  JID phone_number;
  JID lid;
  bool is_admin = false;
  bool is_super_admin = false;
  // The redacted phone number shown for a LID member.
  std::string display_name;
  // Set when a change of this member failed: the code, and for additions the invitation.
  int error = 0;
  std::optional<GroupParticipantAddRequest> add_request;
};

struct GroupInfo {
  JID jid;
  JID owner_jid;
  JID owner_pn;
  GroupName group_name;
  GroupTopic group_topic;
  GroupLocked group_locked;
  GroupAnnounce group_announce;
  GroupEphemeral group_ephemeral;
  GroupIncognito group_incognito;
  GroupParent group_parent;
  GroupLinkedParent group_linked_parent;
  GroupIsDefaultSub group_is_default_sub;
  GroupMembershipApprovalMode group_membership_approval_mode;
  // "lid" when members are addressed by LID.
  std::string addressing_mode;
  Time group_created;
  std::string creator_country_code;
  std::string participant_version_id;
  std::int64_t participant_count = 0;
  bool suspended = false;
  std::string member_add_mode;
  std::vector<GroupParticipant> participants;
};

// A lighter reference to a group, as community answers give it.
struct GroupLinkTarget {
  JID jid;
  GroupName group_name;
  GroupIsDefaultSub group_is_default_sub;
};

}  // namespace ostrel::tamsel
