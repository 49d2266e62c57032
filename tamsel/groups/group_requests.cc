#include "tamsel/groups/group_requests.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/groups/group_parse.h"

namespace ostrel::tamsel {
namespace {

std::vector<Node> Children(std::initializer_list<Node> nodes) { return std::vector<Node>(nodes); }

Node ParticipantNode(const JID& jid) { return MakeNode("participant", {{"jid", jid}}); }

// The first child `tag` of `answer`, or the missing-element error naming `in`.
Result<const Node*> RequireChild(const Node& answer, std::string_view tag, std::string_view in) {
  const auto [child, found] = answer.GetOptionalChildByTag({tag});
  if (!found) return Fail(MakeElementMissingError(std::string(tag), std::string(in)));
  return child;
}

// A parsed group, or the parse's error with the partial group as its detail.
Result<GroupInfo> ParseGroup(const Node& node, const Logger& log) {
  GroupInfo group;
  if (Result<void> parsed = ParseGroupNode(node, log, group); !parsed) {
    return Fail(Error::WithDetail(parsed.error().text(), group).CausedBy(parsed.error()));
  }
  return group;
}

// Maps the IQ errors that have a plainer meaning for this request to it.
struct IQTranslation {
  const ErrorKind* iq;
  const ErrorKind* human;
};

template <std::size_t N>
Error Translate(const Error& error, const IQTranslation (&table)[N]) {
  for (const IQTranslation& entry : table) {
    if (error.Is(*entry.iq)) return Error(*entry.human).CausedBy(error);
  }
  return error;
}

constexpr IQTranslation kInviteLinkErrors[] = {
    {&kErrIQNotAuthorized, &kErrGroupInviteLinkUnauthorized},
    {&kErrIQNotFound, &kErrGroupNotFound},
    {&kErrIQForbidden, &kErrNotInGroup},
};
constexpr IQTranslation kLinkCodeErrors[] = {
    {&kErrIQGone, &kErrInviteLinkRevoked},
    {&kErrIQNotAcceptable, &kErrInviteLinkInvalid},
};
constexpr IQTranslation kPhotoErrors[] = {{&kErrIQNotAcceptable, &kErrInvalidImageFormat}};

}  // namespace

GroupService::GroupService(GroupRequestDeps deps) : deps_(std::move(deps)) {}

Result<Node> GroupService::Send(const Context& ctx, std::string_view type, const JID& to,
                                Node content) {
  return deps_.send_group_iq(ctx, type, to, std::move(content));
}

Result<void> GroupService::SendSimple(const Context& ctx, const JID& to, Node content) {
  TRY(Send(ctx, "set", to, std::move(content)));
  return {};
}

std::vector<GroupParticipant> GroupService::ParseParticipants(const Node& holder) const {
  std::vector<GroupParticipant> result;
  for (const Node& child : holder.GetChildrenByTag("participant")) {
    AttrUtility attrs = AttrGetter(child);
    result.push_back(ParseParticipant(attrs, child));
  }
  return result;
}

std::string GroupService::StripLinkPrefix(std::string code) const {
  if (code.starts_with(deps_.invite_link_prefix)) code.erase(0, deps_.invite_link_prefix.size());
  return code;
}

// The simple requests: one node each, the answer unread.

Result<void> GroupService::SetGroupName(const Context& ctx, const JID& group,
                                        const std::string& name) {
  return SendSimple(ctx, group, MakeNode("subject", {}, ToBytes(name)));
}

Result<void> GroupService::SetGroupDescription(const Context& ctx, const JID& group,
                                               const std::string& description) {
  return SendSimple(
      ctx, group,
      MakeNode("description", {}, Children({MakeNode("body", {}, ToBytes(description))})));
}

Result<void> GroupService::SetGroupLocked(const Context& ctx, const JID& group, bool locked) {
  return SendSimple(ctx, group, MakeNode(locked ? "locked" : "unlocked"));
}

Result<void> GroupService::SetGroupAnnounce(const Context& ctx, const JID& group, bool announce) {
  return SendSimple(ctx, group, MakeNode(announce ? "announcement" : "not_announcement"));
}

Result<void> GroupService::SetGroupJoinApprovalMode(const Context& ctx, const JID& group,
                                                    bool mode) {
  return SendSimple(
      ctx, group,
      MakeNode("membership_approval_mode", {},
               Children({MakeNode("group_join", {{"state", std::string(mode ? "on" : "off")}})})));
}

Result<void> GroupService::SetGroupMemberAddMode(const Context& ctx, const JID& group,
                                                 const std::string& mode) {
  if (mode != "admin_add" && mode != "all_member_add") {
    return Fail("invalid mode, must be 'admin_add' or 'all_member_add'");
  }
  return SendSimple(ctx, group, MakeNode("member_add_mode", {}, ToBytes(mode)));
}

Result<void> GroupService::LeaveGroup(const Context& ctx, const JID& group) {
  return SendSimple(ctx, kGroupServerJID,
                    MakeNode("leave", {}, Children({MakeNode("group", {{"id", group}})})));
}

Result<void> GroupService::LinkGroup(const Context& ctx, const JID& parent, const JID& child) {
  return SendSimple(
      ctx, parent,
      MakeNode("links", {},
               Children({MakeNode("link", {{"link_type", std::string("sub_group")}},
                                  Children({MakeNode("group", {{"jid", child}})}))})));
}

Result<void> GroupService::UnlinkGroup(const Context& ctx, const JID& parent, const JID& child) {
  return SendSimple(ctx, parent,
                    MakeNode("unlink", {{"unlink_type", std::string("sub_group")}},
                             Children({MakeNode("group", {{"jid", child}})})));
}

Result<void> GroupService::JoinGroupWithInvite(const Context& ctx, const JID& group,
                                               const JID& inviter, const std::string& code,
                                               std::int64_t expiration) {
  return SendSimple(
      ctx, group,
      MakeNode("accept",
               {{"code", code}, {"expiration", std::to_string(expiration)}, {"admin", inviter}}));
}

Result<GroupInfo> GroupService::CreateGroup(const Context& ctx, ReqCreateGroup req) {
  std::vector<Node> children;
  for (const JID& participant : req.participants) {
    Node node = ParticipantNode(participant);
    if (deps_.privacy_tokens != nullptr) {
      Result<std::optional<PrivacyToken>> token =
          deps_.privacy_tokens->GetPrivacyToken(ctx, participant);
      if (!token) {
        return Fail(token.error().Wrap(
            fmt::format("failed to get privacy token for participant {}", participant)));
      }
      if (*token) node.content = Children({MakeNode("privacy", {}, (*token)->token)});
    }
    children.push_back(std::move(node));
  }
  if (req.create_key.empty()) req.create_key = deps_.generate_message_id();
  if (req.group_parent.is_parent) {
    std::string mode = req.group_parent.default_membership_approval_mode;
    if (mode.empty()) mode = "request_required";
    children.push_back(MakeNode("parent", {{"default_membership_approval_mode", mode}}));
  } else if (!req.group_linked_parent.linked_parent_jid.IsEmpty()) {
    children.push_back(
        MakeNode("linked_parent", {{"jid", req.group_linked_parent.linked_parent_jid}}));
  }
  if (req.group_locked.is_locked) children.push_back(MakeNode("locked"));
  if (req.group_announce.is_announce) children.push_back(MakeNode("announcement"));
  if (req.group_ephemeral.is_ephemeral) {
    children.push_back(MakeNode(
        "ephemeral", {{"expiration", std::to_string(req.group_ephemeral.disappearing_timer)},
                      {"trigger", std::string("1")}}));
  }
  if (req.group_membership_approval_mode.is_join_approval_required) {
    children.push_back(
        MakeNode("membership_approval_mode", {},
                 Children({MakeNode("group_join", {{"state", std::string("on")}})})));
  }
  std::string key = req.create_key;
  if (key.starts_with("3EB0")) key.erase(0, 4);
  TRY_ASSIGN(const Node answer,
             Send(ctx, "set", kGroupServerJID,
                  MakeNode("create", {{"subject", req.name}, {"key", key}}, std::move(children))));
  TRY_ASSIGN(const Node* group, RequireChild(answer, "group", "response to create group query"));
  return ParseGroup(*group, deps_.log);
}

Result<std::vector<GroupParticipant>> GroupService::UpdateGroupParticipants(
    const Context& ctx, const JID& group, const std::vector<JID>& members,
    const std::string& action) {
  std::vector<Node> children;
  for (const JID& member : members) {
    Node node = ParticipantNode(member);
    if (action == "add" && member.server == kLidServer && deps_.lids != nullptr) {
      Result<JID> phone = deps_.lids->GetPNForLID(ctx, member);
      if (!phone) {
        return Fail(
            phone.error().Wrap(fmt::format("failed to get phone number for LID {}", member)));
      }
      if (!phone->IsEmpty()) node.attrs.emplace("phone_number", *phone);
    }
    children.push_back(std::move(node));
  }
  TRY_ASSIGN(const Node answer, Send(ctx, "set", group, MakeNode(action, {}, std::move(children))));
  TRY_ASSIGN(const Node* changed,
             RequireChild(answer, action, "response to group participants update"));
  return ParseParticipants(*changed);
}

Result<std::vector<GroupParticipantRequest>> GroupService::GetGroupRequestParticipants(
    const Context& ctx, const JID& group) {
  TRY_ASSIGN(const Node answer, Send(ctx, "get", group, MakeNode("membership_approval_requests")));
  TRY_ASSIGN(const Node* requests, RequireChild(answer, "membership_approval_requests",
                                                "response to group request participants query"));
  std::vector<GroupParticipantRequest> result;
  for (const Node& child : requests->GetChildrenByTag("membership_approval_request")) {
    AttrUtility attrs = AttrGetter(child);
    result.push_back({.jid = attrs.Jid("jid"), .requested_at = attrs.UnixTime("request_time")});
  }
  return result;
}

Result<std::vector<GroupParticipant>> GroupService::UpdateGroupRequestParticipants(
    const Context& ctx, const JID& group, const std::vector<JID>& members,
    const std::string& action) {
  std::vector<Node> participants;
  participants.reserve(members.size());
  for (const JID& member : members) participants.push_back(ParticipantNode(member));
  TRY_ASSIGN(const Node answer,
             Send(ctx, "set", group,
                  MakeNode("membership_requests_action", {},
                           Children({MakeNode(action, {}, std::move(participants))}))));
  constexpr std::string_view kIn = "response to group request participants update";
  TRY_ASSIGN(const Node* outer, RequireChild(answer, "membership_requests_action", kIn));
  TRY_ASSIGN(const Node* inner, RequireChild(*outer, action, kIn));
  return ParseParticipants(*inner);
}

Result<std::string> GroupService::SetGroupPhoto(const Context& ctx, const JID& group,
                                                std::optional<Bytes> avatar) {
  const bool removing = !avatar.has_value();
  InfoQuery query{.xmlns = "w:profile:picture", .type = "set", .to = kServerJID, .target = group};
  if (avatar) {
    query.content =
        Children({MakeNode("picture", {{"type", std::string("image")}}, *std::move(avatar))});
  }
  Result<Node> answer = deps_.send_iq(ctx, std::move(query));
  if (!answer) return Fail(Translate(answer.error(), kPhotoErrors));
  if (removing) return std::string("remove");
  const auto [picture, found] = answer->GetOptionalChildByTag({"picture"});
  if (found) {
    AttrUtility attrs = AttrGetter(*picture);
    const auto [id, has_id] = attrs.GetString("id", false);
    if (has_id) return id;
  }
  return Fail("didn't find picture ID in response");
}

Result<void> GroupService::SetGroupTopic(const Context& ctx, const JID& group,
                                         std::string previous_id, std::string new_id,
                                         const std::string& topic) {
  if (previous_id.empty()) {
    Result<GroupInfo> old = deps_.cache->GetGroupInfo(ctx, group);
    if (!old) return Fail(old.error().Wrap("failed to get old group info to update topic"));
    previous_id = old->group_topic.topic_id;
  }
  if (new_id.empty()) new_id = deps_.generate_message_id();
  Node description = MakeNode("description", {{"id", new_id}});
  if (!previous_id.empty()) description.attrs.emplace("prev", previous_id);
  if (!topic.empty()) {
    description.content = Children({MakeNode("body", {}, ToBytes(topic))});
  } else {
    description.attrs.emplace("delete", std::string("true"));
  }
  return SendSimple(ctx, group, std::move(description));
}

Result<std::string> GroupService::GetGroupInviteLink(const Context& ctx, const JID& group,
                                                     bool reset) {
  Result<Node> answer = Send(ctx, reset ? "set" : "get", group, MakeNode("invite"));
  if (!answer) return Fail(Translate(answer.error(), kInviteLinkErrors));
  const auto [invite, found] = answer->GetOptionalChildByTag({"invite"});
  if (found) {
    AttrUtility attrs = AttrGetter(*invite);
    const auto [code, has_code] = attrs.GetString("code", false);
    if (has_code) return deps_.invite_link_prefix + code;
  }
  return Fail("didn't find invite code in response");
}

Result<GroupInfo> GroupService::GetGroupInfoFromInvite(const Context& ctx, const JID& group,
                                                       const JID& inviter, const std::string& code,
                                                       std::int64_t expiration) {
  TRY_ASSIGN(
      const Node answer,
      Send(ctx, "get", group,
           MakeNode("query", {},
                    Children({MakeNode("add_request", {{"code", code},
                                                       {"expiration", std::to_string(expiration)},
                                                       {"admin", inviter}})}))));
  TRY_ASSIGN(const Node* node,
             RequireChild(answer, "group", "response to invite group info query"));
  return ParseGroup(*node, deps_.log);
}

Result<GroupInfo> GroupService::GetGroupInfoFromLink(const Context& ctx, std::string code) {
  Result<Node> answer =
      Send(ctx, "get", kGroupServerJID, MakeNode("invite", {{"code", StripLinkPrefix(code)}}));
  if (!answer) return Fail(Translate(answer.error(), kLinkCodeErrors));
  TRY_ASSIGN(const Node* node, RequireChild(*answer, "group", "response to group link info query"));
  return ParseGroup(*node, deps_.log);
}

Result<JID> GroupService::JoinGroupWithLink(const Context& ctx, std::string code) {
  Result<Node> answer =
      Send(ctx, "set", kGroupServerJID, MakeNode("invite", {{"code", StripLinkPrefix(code)}}));
  if (!answer) return Fail(Translate(answer.error(), kLinkCodeErrors));
  for (const std::string_view tag : {"membership_approval_request", "group"}) {
    const auto [node, found] = answer->GetOptionalChildByTag({tag});
    if (found) return AttrGetter(*node).Jid("jid");
  }
  return Fail(MakeElementMissingError("group", "response to group link join query"));
}

Result<std::vector<GroupInfo>> GroupService::GetJoinedGroups(const Context& ctx) {
  TRY_ASSIGN(const Node answer,
             Send(ctx, "get", kGroupServerJID,
                  MakeNode("participating", {},
                           Children({MakeNode("participants"), MakeNode("description")}))));
  TRY_ASSIGN(const Node* groups, RequireChild(answer, "groups", "response to group list query"));
  std::vector<GroupInfo> result;
  std::vector<LIDMapping> pairs;
  std::vector<RedactedPhoneEntry> redacted;
  for (const Node& child : groups->GetChildren()) {
    if (child.tag != "group") {
      deps_.log.Debugf("Unexpected child in group list response: {}", child.LogString());
      continue;
    }
    GroupInfo group;
    if (Result<void> parsed = ParseGroupNode(child, deps_.log, group); !parsed) {
      deps_.log.Warnf("Error parsing group {}: {}", group.jid, parsed.error());
    }
    auto [group_pairs, group_redacted] = deps_.cache->CacheGroupInfo(group);
    pairs.insert(pairs.end(), group_pairs.begin(), group_pairs.end());
    redacted.insert(redacted.end(), group_redacted.begin(), group_redacted.end());
    result.push_back(std::move(group));
  }
  if (deps_.lids != nullptr) {
    if (Result<void> stored = deps_.lids->PutManyLIDMappings(ctx, pairs); !stored) {
      deps_.log.Warnf("Failed to store LID mappings from joined groups: {}", stored.error());
    }
  }
  if (deps_.contacts != nullptr) {
    if (Result<void> stored = deps_.contacts->PutManyRedactedPhones(ctx, redacted); !stored) {
      deps_.log.Warnf("Failed to store redacted phones from joined groups: {}", stored.error());
    }
  }
  return result;
}

Result<std::vector<GroupLinkTarget>> GroupService::GetSubGroups(const Context& ctx,
                                                                const JID& community) {
  TRY_ASSIGN(const Node answer, Send(ctx, "get", community, MakeNode("sub_groups")));
  TRY_ASSIGN(const Node* list, RequireChild(answer, "sub_groups", "response to subgroups query"));
  std::vector<GroupLinkTarget> result;
  for (const Node& child : list->GetChildrenByTag("group")) {
    GroupLinkTarget target;
    if (Result<void> parsed = ParseGroupLinkTargetNode(child, target); !parsed) {
      return Fail(
          Error::WithDetail(
              fmt::format("failed to parse group in subgroups list: {}", parsed.error()), result)
              .CausedBy(parsed.error()));
    }
    result.push_back(std::move(target));
  }
  return result;
}

Result<std::vector<JID>> GroupService::GetLinkedGroupsParticipants(const Context& ctx,
                                                                   const JID& community) {
  TRY_ASSIGN(const Node answer,
             Send(ctx, "get", community, MakeNode("linked_groups_participants")));
  TRY_ASSIGN(const Node* list, RequireChild(answer, "linked_groups_participants",
                                            "response to community participants query"));
  ParticipantList members = ParseParticipantList(*list);
  if (!members.lid_pairs.empty() && deps_.lids != nullptr) {
    if (Result<void> stored = deps_.lids->PutManyLIDMappings(ctx, members.lid_pairs); !stored) {
      deps_.log.Warnf("Failed to store LID mappings for community participants: {}",
                      stored.error());
    }
  }
  return members.participants;
}

}  // namespace ostrel::tamsel
