#include "tamsel/groups/group_parse.h"

namespace ostrel::tamsel {
namespace {

JID GroupJID(std::string id) { return NewJID(std::move(id), kGroupServer); }

// "membership_approval_mode" may state its mode in a child; only an explicit "off" turns it off.
bool ApprovalRequired(const Node& node) {
  for (const Node& child : node.GetChildren()) {
    const auto state = child.attrs.find("state");
    if (state == child.attrs.end()) continue;
    const auto* text = std::get_if<std::string>(&state->second);
    if (text && *text == "off") return false;
  }
  return true;
}

std::string TextContent(const Node& node) {
  const auto bytes = node.BytesContent();
  return bytes ? ToString(*bytes) : std::string();
}

// Reads one child of a group node into `group`.
void ReadGroupChild(const Node& child, AttrUtility& attrs, const Logger& log, GroupInfo& group) {
  const std::string& tag = child.tag;
  if (tag == "participant") {
    group.participants.push_back(ParseParticipant(attrs, child));
  } else if (tag == "description") {
    const auto [body, found] = child.GetOptionalChildByTag({"body"});
    if (!found) return;
    group.group_topic.topic = TextContent(*body);
    group.group_topic.topic_id = attrs.String("id");
    group.group_topic.topic_set_by = attrs.OptionalJIDOrEmpty("participant");
    group.group_topic.topic_set_by_pn = attrs.OptionalJIDOrEmpty("participant_pn");
    group.group_topic.topic_set_at = attrs.UnixTime("t");
  } else if (tag == "locked") {
    group.group_locked.is_locked = true;
  } else if (tag == "announcement") {
    group.group_announce.is_announce = true;
  } else if (tag == "ephemeral") {
    group.group_ephemeral.is_ephemeral = true;
    group.group_ephemeral.disappearing_timer =
        static_cast<std::uint32_t>(attrs.Uint64("expiration"));
  } else if (tag == "incognito") {
    group.group_incognito.is_incognito = true;
  } else if (tag == "parent") {
    group.group_parent.is_parent = true;
    group.group_parent.default_membership_approval_mode =
        attrs.OptionalString("default_membership_approval_mode");
  } else if (tag == "linked_parent") {
    group.group_linked_parent.linked_parent_jid = attrs.Jid("jid");
  } else if (tag == "default_sub_group") {
    group.group_is_default_sub.is_default_sub_group = true;
  } else if (tag == "membership_approval_mode") {
    group.group_membership_approval_mode.is_join_approval_required = ApprovalRequired(child);
  } else if (tag == "suspended") {
    group.suspended = true;
  } else if (tag == "member_add_mode") {
    group.member_add_mode = TextContent(child);
  } else {
    log.Debugf("Unknown element in group node {}: {}", group.jid, child.LogString());
  }
}

}  // namespace

Result<void> ParseGroupNode(const Node& node, const Logger& log, GroupInfo& group) {
  group = {};
  AttrUtility attrs(node.attrs);
  group.jid = GroupJID(attrs.String("id"));
  group.owner_jid = attrs.OptionalJIDOrEmpty("creator");
  group.owner_pn = attrs.OptionalJIDOrEmpty("creator_pn");
  group.group_name.name = attrs.OptionalString("subject");
  group.group_name.name_set_at = attrs.OptionalUnixTime("s_t");
  group.group_name.name_set_by = attrs.OptionalJIDOrEmpty("s_o");
  group.group_name.name_set_by_pn = attrs.OptionalJIDOrEmpty("s_o_pn");
  group.group_created = attrs.UnixTime("creation");
  group.creator_country_code = attrs.OptionalString("creator_country_code");
  group.group_announce.announce_version_id = attrs.OptionalString("a_v_id");
  group.participant_version_id = attrs.OptionalString("p_v_id");
  group.participant_count = attrs.OptionalInt64("size");
  group.addressing_mode = attrs.OptionalString("addressing_mode");

  for (const Node& child : node.GetChildren()) {
    AttrUtility child_attrs(child.attrs);
    ReadGroupChild(child, child_attrs, log, group);
    if (!child_attrs.OK()) {
      log.Warnf("Possibly failed to parse {} element in group node: {}", child.tag,
                child_attrs.Errors().Text());
    }
  }
  return attrs.Error();
}

GroupParticipant ParseParticipant(AttrUtility& attrs, const Node& node) {
  GroupParticipant participant;
  const std::string type = attrs.OptionalString("type");
  participant.is_admin = type == "admin" || type == "superadmin";
  participant.is_super_admin = type == "superadmin";
  participant.jid = attrs.Jid("jid");
  participant.display_name = attrs.OptionalString("display_name");
  if (participant.jid.server == kLidServer) {
    participant.lid = participant.jid;
    participant.phone_number = attrs.OptionalJIDOrEmpty("phone_number");
  } else if (participant.jid.server == kUserServer) {
    participant.phone_number = participant.jid;
    participant.lid = attrs.OptionalJIDOrEmpty("lid");
  }
  if (const int code = attrs.OptionalInt("error"); code != 0) {
    participant.error = code;
    if (const auto [request, found] = node.GetOptionalChildByTag({"add_request"}); found) {
      AttrUtility request_attrs(request->attrs);
      participant.add_request = GroupParticipantAddRequest{
          .code = request_attrs.String("code"),
          .expiration = request_attrs.UnixTime("expiration"),
      };
    }
  }
  return participant;
}

Result<void> ParseGroupLinkTargetNode(const Node& node, GroupLinkTarget& target) {
  target = {};
  AttrUtility attrs(node.attrs);
  const auto given = node.attrs.find("jid");
  const JID* jid = given == node.attrs.end() ? nullptr : std::get_if<JID>(&given->second);
  target.jid = jid && !jid->IsEmpty() ? *jid : GroupJID(attrs.String("id"));
  target.group_name.name = attrs.OptionalString("subject");
  target.group_name.name_set_at = attrs.OptionalUnixTime("s_t");
  target.group_is_default_sub.is_default_sub_group =
      node.GetOptionalChildByTag({"default_sub_group"}).second;
  return attrs.Error();
}

ParticipantList ParseParticipantList(const Node& node) {
  ParticipantList list;
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "participant") continue;
    AttrUtility attrs(child.attrs);
    const std::optional<JID> jid = attrs.OptionalJID("jid");
    if (!jid) continue;
    list.participants.push_back(*jid);
    if (jid->server == kLidServer) {
      if (const JID pn = attrs.OptionalJIDOrEmpty("phone_number"); !pn.IsEmpty()) {
        list.lid_pairs.push_back({.lid = *jid, .pn = pn});
      }
    } else if (jid->server == kUserServer) {
      if (const JID lid = attrs.OptionalJIDOrEmpty("lid"); !lid.IsEmpty()) {
        list.lid_pairs.push_back({.lid = lid, .pn = *jid});
      }
    }
  }
  return list;
}

}  // namespace ostrel::tamsel
