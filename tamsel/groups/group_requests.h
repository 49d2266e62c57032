#pragma once

// Every request that reads or changes a group, a community or an invitation.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/groups/group_info.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel {

struct ReqCreateGroup {
  std::string name;
  std::vector<JID> participants;
  // Sent without a leading "3EB0"; empty means a new message id.
  std::string create_key;
  GroupEphemeral group_ephemeral;
  GroupAnnounce group_announce;
  GroupLocked group_locked;
  GroupMembershipApprovalMode group_membership_approval_mode;
  GroupParent group_parent;
  GroupLinkedParent group_linked_parent;
};

struct GroupParticipantRequest {
  JID jid;
  Time requested_at;
};

// What group requests need besides the query function.
struct GroupRequestDeps {
  GroupCache::SendGroupIQ send_group_iq;
  // The plain info query, for the group picture (another namespace).
  std::function<Result<Node>(const Context& ctx, InfoQuery query)> send_iq;
  std::function<std::string()> generate_message_id;
  GroupCache* cache = nullptr;
  PrivacyTokenStore* privacy_tokens = nullptr;  // may be null: no tokens
  LIDStore* lids = nullptr;                     // may be null: no pairs stored
  ContactStore* contacts = nullptr;             // may be null: no redacted phones stored
  Logger log;
  std::string invite_link_prefix{kGroupInviteLinkPrefix};
};

// Thread-safe: each request waits for its own answer. The member cache is the only shared state.
class GroupService {
 public:
  explicit GroupService(GroupRequestDeps deps);

  // The group, asked of the service and cached for sends.
  Result<GroupInfo> GetGroupInfo(const Context& ctx, const JID& jid) {
    return deps_.cache->GetGroupInfo(ctx, jid);
  }

  Result<GroupInfo> CreateGroup(const Context& ctx, ReqCreateGroup req);
  Result<void> LeaveGroup(const Context& ctx, const JID& group);
  // "add", "remove", "promote" or "demote"; per member the service's result.
  Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const Context& ctx,
                                                                const JID& group,
                                                                const std::vector<JID>& members,
                                                                const std::string& action);
  Result<std::vector<GroupParticipantRequest>> GetGroupRequestParticipants(const Context& ctx,
                                                                           const JID& group);
  Result<std::vector<GroupParticipant>> UpdateGroupRequestParticipants(
      const Context& ctx, const JID& group, const std::vector<JID>& members,
      const std::string& action);
  // Sets the picture, or removes it when `avatar` is empty; the new picture's id, or "remove".
  Result<std::string> SetGroupPhoto(const Context& ctx, const JID& group,
                                    std::optional<Bytes> avatar);
  Result<void> SetGroupName(const Context& ctx, const JID& group, const std::string& name);
  Result<void> SetGroupDescription(const Context& ctx, const JID& group,
                                   const std::string& description);
  // The description with its ids: an empty previous id is looked up, an empty new one made.
  Result<void> SetGroupTopic(const Context& ctx, const JID& group, std::string previous_id,
                             std::string new_id, const std::string& topic);
  Result<void> SetGroupLocked(const Context& ctx, const JID& group, bool locked);
  Result<void> SetGroupAnnounce(const Context& ctx, const JID& group, bool announce);
  Result<void> SetGroupJoinApprovalMode(const Context& ctx, const JID& group, bool mode);
  // "admin_add" or "all_member_add"; any other fails before anything is sent.
  Result<void> SetGroupMemberAddMode(const Context& ctx, const JID& group, const std::string& mode);
  Result<std::string> GetGroupInviteLink(const Context& ctx, const JID& group, bool reset);
  Result<GroupInfo> GetGroupInfoFromInvite(const Context& ctx, const JID& group, const JID& inviter,
                                           const std::string& code, std::int64_t expiration);
  Result<void> JoinGroupWithInvite(const Context& ctx, const JID& group, const JID& inviter,
                                   const std::string& code, std::int64_t expiration);
  // `code` may be a whole invite link.
  Result<GroupInfo> GetGroupInfoFromLink(const Context& ctx, std::string code);
  Result<JID> JoinGroupWithLink(const Context& ctx, std::string code);
  // Every group the account is in, cached for sends, with the member identities stored.
  Result<std::vector<GroupInfo>> GetJoinedGroups(const Context& ctx);
  Result<void> LinkGroup(const Context& ctx, const JID& parent, const JID& child);
  Result<void> UnlinkGroup(const Context& ctx, const JID& parent, const JID& child);
  // On a group that does not parse, the groups before it come with the error as its detail.
  Result<std::vector<GroupLinkTarget>> GetSubGroups(const Context& ctx, const JID& community);
  Result<std::vector<JID>> GetLinkedGroupsParticipants(const Context& ctx, const JID& community);

  const std::string& invite_link_prefix() const { return deps_.invite_link_prefix; }

 private:
  Result<Node> Send(const Context& ctx, std::string_view type, const JID& to, Node content);
  // One query whose answer is not examined.
  Result<void> SendSimple(const Context& ctx, const JID& to, Node content);
  std::vector<GroupParticipant> ParseParticipants(const Node& holder) const;
  std::string StripLinkPrefix(std::string code) const;

  const GroupRequestDeps deps_;
};

}  // namespace ostrel::tamsel
