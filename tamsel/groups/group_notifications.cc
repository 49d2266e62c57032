#include "tamsel/groups/group_notifications.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/groups/group_parse.h"

namespace ostrel::tamsel {

Result<GroupNotification> ParseGroupCreate(const Node& notification, const Node& create,
                                           GroupCache& cache, const Logger& log) {
  const auto [group_node, found] = create.GetOptionalChildByTag({"group"});
  if (!found) return Fail("group create notification didn't contain group info");
  AttrUtility create_attrs = AttrGetter(create);
  AttrUtility attrs = AttrGetter(notification);
  events::JoinedGroup event{.reason = create_attrs.OptionalString("reason"),
                            .type = create_attrs.OptionalString("type"),
                            .create_key = create_attrs.OptionalString("key"),
                            .sender = attrs.OptionalJID("participant"),
                            .sender_pn = attrs.OptionalJID("participant_pn"),
                            .notify = attrs.OptionalString("notify")};
  if (Result<void> parsed = ParseGroupNode(*group_node, log, event.group_info); !parsed) {
    return Fail(parsed.error().Wrap("failed to parse group info in create notification"));
  }
  auto [pairs, redacted] = cache.CacheGroupInfo(event.group_info);
  return GroupNotification{.event = std::move(event),
                           .lid_pairs = std::move(pairs),
                           .redacted_phones = std::move(redacted)};
}

namespace {

// Reads the members of an "add", "remove", "promote" or "demote" child into `list`.
void AppendMembers(const Node& child, std::vector<JID>& list, std::vector<LIDMapping>& pairs) {
  ParticipantList members = ParseParticipantList(child);
  list.insert(list.end(), members.participants.begin(), members.participants.end());
  pairs.insert(pairs.end(), members.lid_pairs.begin(), members.lid_pairs.end());
}

Result<GroupLinkChange> ParseLinkChange(const Node& child, std::string_view what,
                                        AttrUtility& attrs) {
  GroupLinkChange change;
  if (what == "link") {
    change.type = attrs.String("link_type");
  } else {
    change.type = attrs.String("unlink_type");
    change.unlink_reason = attrs.String("unlink_reason");
  }
  const auto [group, found] = child.GetOptionalChildByTag({"group"});
  if (!found) return Fail(MakeElementMissingError("group", fmt::format("group {}", what)));
  if (Result<void> parsed = ParseGroupLinkTargetNode(*group, change.group); !parsed) {
    return Fail(
        parsed.error().Wrap(fmt::format("failed to parse group {} node in group change", what)));
  }
  return change;
}

Result<GroupTopic> ParseDescription(const Node& child, const events::GroupInfo& event,
                                    AttrUtility& attrs) {
  GroupTopic topic{.topic_id = attrs.String("id"),
                   .topic_set_at = event.timestamp,
                   .topic_set_by = event.sender.value_or(JID{})};
  if (child.GetOptionalChildByTag({"delete"}).second) {
    topic.topic_deleted = true;
    return topic;
  }
  const Node& body = child.GetChildByTag({"body"});
  const std::optional<ByteView> bytes = body.BytesContent();
  if (!bytes) return Fail("group change description has unexpected body: {}", body.LogString());
  topic.topic = ToString(*bytes);
  return topic;
}

// Applies one change child to the event. Attribute problems are left in `attrs`.
Result<void> ApplyChange(const Node& child, AttrUtility& attrs, std::string_view invite_prefix,
                         GroupNotification& result, events::GroupInfo& event) {
  const std::string& tag = child.tag;
  if (tag == "add") {
    event.join_reason = attrs.OptionalString("reason");
    AppendMembers(child, event.join, result.lid_pairs);
  } else if (tag == "remove") {
    AppendMembers(child, event.leave, result.lid_pairs);
  } else if (tag == "promote") {
    AppendMembers(child, event.promote, result.lid_pairs);
  } else if (tag == "demote") {
    AppendMembers(child, event.demote, result.lid_pairs);
  } else if (tag == "link" || tag == "unlink") {
    TRY_ASSIGN(GroupLinkChange change, ParseLinkChange(child, tag, attrs));
    (tag == "link" ? event.link : event.unlink) = std::move(change);
  } else if (tag == "locked" || tag == "unlocked") {
    event.locked = GroupLocked{.is_locked = tag == "locked"};
  } else if (tag == "delete") {
    event.delete_ = GroupDelete{.deleted = true, .delete_reason = attrs.String("reason")};
  } else if (tag == "invite") {
    event.new_invite_link = fmt::format("{}{}", invite_prefix, attrs.String("code"));
  } else if (tag == "subject") {
    event.name = GroupName{.name = attrs.String("subject"),
                           .name_set_at = attrs.UnixTime("s_t"),
                           .name_set_by = attrs.OptionalJIDOrEmpty("s_o"),
                           .name_set_by_pn = attrs.OptionalJIDOrEmpty("s_o_pn")};
  } else if (tag == "ephemeral") {
    event.ephemeral = GroupEphemeral{
        .is_ephemeral = true,
        .disappearing_timer = static_cast<std::uint32_t>(attrs.Uint64("expiration"))};
  } else if (tag == "not_ephemeral") {
    event.ephemeral = GroupEphemeral{};
  } else if (tag == "description") {
    TRY_ASSIGN(event.topic, ParseDescription(child, event, attrs));
  } else if (tag == "announcement" || tag == "not_announcement") {
    event.announce = GroupAnnounce{.is_announce = tag == "announcement",
                                   .announce_version_id = attrs.String("v_id")};
  } else if (tag == "membership_approval_mode") {
    event.membership_approval_mode = GroupMembershipApprovalMode{.is_join_approval_required = true};
  } else if (tag == "suspended") {
    event.suspended = true;
  } else if (tag == "unsuspended") {
    event.unsuspended = true;
  } else {
    event.unknown_changes.push_back(child);
  }
  return {};
}

bool IsMemberChange(std::string_view tag) {
  return tag == "add" || tag == "remove" || tag == "promote" || tag == "demote";
}

}  // namespace

Result<GroupNotification> ParseGroupChange(const Node& node, std::string_view invite_link_prefix) {
  GroupNotification result;
  events::GroupInfo event;
  AttrUtility attrs = AttrGetter(node);
  event.jid = attrs.Jid("from");
  event.notify = attrs.OptionalString("notify");
  event.sender = attrs.OptionalJID("participant");
  event.sender_pn = attrs.OptionalJID("participant_pn");
  event.timestamp = attrs.UnixTime("t");
  if (Result<void> ok = attrs.Error(); !ok) {
    return Fail(ok.error().Wrap("group change doesn't contain required attributes"));
  }
  for (const Node& child : node.GetChildren()) {
    AttrUtility child_attrs = AttrGetter(child);
    if (IsMemberChange(child.tag)) {
      event.prev_participant_version_id = child_attrs.OptionalString("prev_v_id");
      event.participant_version_id = child_attrs.OptionalString("v_id");
    }
    TRY(ApplyChange(child, child_attrs, invite_link_prefix, result, event));
    if (Result<void> ok = child_attrs.Error(); !ok) {
      return Fail(ok.error().Wrap(
          fmt::format("group change {} element doesn't contain required attributes", child.tag)));
    }
  }
  result.event = std::move(event);
  return result;
}

Result<GroupNotification> ParseGroupNotification(const Node& node, GroupCache& cache,
                                                 const Logger& log,
                                                 std::string_view invite_link_prefix) {
  const std::vector<Node>& children = node.GetChildren();
  if (children.size() == 1 && children.front().tag == "create") {
    return ParseGroupCreate(node, children.front(), cache, log);
  }
  TRY_ASSIGN(GroupNotification result, ParseGroupChange(node, invite_link_prefix));
  UpdateGroupParticipantCache(cache, std::get<events::GroupInfo>(result.event));
  return result;
}

void UpdateGroupParticipantCache(GroupCache& cache, const events::GroupInfo& change) {
  if (!change.join.empty()) cache.AddMembers(change.jid, change.join);
  if (!change.leave.empty()) cache.RemoveMembers(change.jid, change.leave);
}

}  // namespace ostrel::tamsel
