#include "tamsel/groups/group_parse.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }
std::string S(std::string_view text) { return std::string(text); }

TEST(GroupParseTest, ParticipantsCarryRolesIdentitiesAndFailedAdditions) {
  const struct {
    std::string_view name;
    AttrMap attrs;
    std::vector<Node> children;
    GroupParticipant want;
  } cases[] = {
      {"superadmin by LID with number",
       {{"jid", J("5@lid")}, {"type", S("superadmin")}, {"phone_number", J("9@s.whatsapp.net")}},
       {},
       {.jid = J("5@lid"),
        .phone_number = J("9@s.whatsapp.net"),
        .lid = J("5@lid"),
        .is_admin = true,
        .is_super_admin = true}},
      {"admin by number with LID",
       {{"jid", J("9@s.whatsapp.net")}, {"type", S("admin")}, {"lid", J("5@lid")}},
       {},
       {.jid = J("9@s.whatsapp.net"),
        .phone_number = J("9@s.whatsapp.net"),
        .lid = J("5@lid"),
        .is_admin = true}},
      {"other server", {{"jid", J("7@bot")}, {"lid", J("5@lid")}}, {}, {.jid = J("7@bot")}},
      {"failed addition",
       {{"jid", J("9@s.whatsapp.net")}, {"error", S("403")}},
       {MakeNode("add_request", {{"code", S("AB")}, {"expiration", S("1700000000")}})},
       {.jid = J("9@s.whatsapp.net"),
        .phone_number = J("9@s.whatsapp.net"),
        .error = 403,
        .add_request = GroupParticipantAddRequest{"AB", Time::FromUnix(1'700'000'000)}}},
      {"add request without error",
       {{"jid", J("9@s.whatsapp.net")}},
       {MakeNode("add_request", {{"code", S("AB")}})},
       {.jid = J("9@s.whatsapp.net"), .phone_number = J("9@s.whatsapp.net")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node node = MakeNode("participant", c.attrs, c.children);
    AttrUtility attrs(node.attrs);
    const GroupParticipant got = ParseParticipant(attrs, node);
    EXPECT_OK(attrs.Error());
    EXPECT_EQ(got.jid, c.want.jid);
    EXPECT_EQ(got.phone_number, c.want.phone_number);
    EXPECT_EQ(got.lid, c.want.lid);
    EXPECT_EQ(got.is_admin, c.want.is_admin);
    EXPECT_EQ(got.is_super_admin, c.want.is_super_admin);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.add_request.has_value(), c.want.add_request.has_value());
    if (got.add_request && c.want.add_request) {
      EXPECT_EQ(got.add_request->code, c.want.add_request->code);
      EXPECT_EQ(got.add_request->expiration, c.want.add_request->expiration);
    }
  }
}

Node GroupNode(AttrMap attrs, std::vector<Node> children) {
  return MakeNode("group", std::move(attrs), std::move(children));
}

TEST(GroupParseTest, GroupNodeFillsItsRecordsAndReportsOnlyItsOwnAttributes) {
  const Node node =
      GroupNode({{"id", S("123-456")},
                 {"subject", S("Team")},
                 {"creation", S("1600000000")},
                 {"size", S("2")},
                 {"addressing_mode", S("lid")}},
                {MakeNode("participant", {{"jid", J("5@lid")}}),
                 MakeNode("description", {{"id", S("D1")}}),  // no body: no topic
                 MakeNode("ephemeral", {{"expiration", S("604800")}}),
                 MakeNode("membership_approval_mode", {},
                          std::vector<Node>{MakeNode("group_join", {{"state", S("off")}})}),
                 MakeNode("linked_parent"),  // lacks its jid: logged, not failed
                 MakeNode("announcement"), MakeNode("default_sub_group")});
  GroupInfo group;
  ASSERT_OK(ParseGroupNode(node, Logger(), group));
  EXPECT_EQ(group.jid, J("123-456@g.us"));
  EXPECT_EQ(group.group_name.name, "Team");
  EXPECT_EQ(group.group_created, Time::FromUnix(1'600'000'000));
  EXPECT_EQ(group.participant_count, 2);
  ASSERT_EQ(group.participants.size(), 1u);
  EXPECT_TRUE(group.group_topic.topic_id.empty());
  EXPECT_TRUE(group.group_ephemeral.is_ephemeral);
  EXPECT_EQ(group.group_ephemeral.disappearing_timer, 604800u);
  EXPECT_FALSE(group.group_membership_approval_mode.is_join_approval_required);
  EXPECT_TRUE(group.group_announce.is_announce);

  GroupInfo on;
  ASSERT_OK(
      ParseGroupNode(GroupNode({{"id", S("1")}, {"creation", S("1")}},
                               {MakeNode("membership_approval_mode"),
                                MakeNode("description", {{"id", S("D2")}, {"t", S("5")}},
                                         std::vector<Node>{MakeNode("body", {}, S("Rules"))})}),
                     Logger(), on));
  EXPECT_TRUE(on.group_membership_approval_mode.is_join_approval_required);
  EXPECT_EQ(on.group_topic.topic, "Rules");
  EXPECT_EQ(on.group_topic.topic_id, "D2");

  GroupInfo partial;
  auto failed =
      ParseGroupNode(GroupNode({{"id", S("1")}, {"subject", S("Half")}}, {}), Logger(), partial);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().contains("creation")) << failed.error().text();
  EXPECT_EQ(partial.group_name.name, "Half");
}

TEST(GroupParseTest, LinkTargetsAndParticipantLists) {
  GroupLinkTarget target;
  ASSERT_OK(ParseGroupLinkTargetNode(
      GroupNode({{"jid", J("9-9@g.us")}}, {MakeNode("default_sub_group")}), target));
  EXPECT_EQ(target.jid, J("9-9@g.us"));
  EXPECT_TRUE(target.group_is_default_sub.is_default_sub_group);
  EXPECT_FALSE(ParseGroupLinkTargetNode(GroupNode({}, {}), target).has_value());
  EXPECT_EQ(target.jid, J("@g.us"));

  const ParticipantList list = ParseParticipantList(MakeNode(
      "list", {},
      std::vector<Node>{
          MakeNode("participant", {{"jid", J("5@lid")}, {"phone_number", J("9@s.whatsapp.net")}}),
          MakeNode("participant"), MakeNode("other", {{"jid", J("1@lid")}}),
          MakeNode("participant", {{"jid", J("8@s.whatsapp.net")}, {"lid", J("4@lid")}})}));
  EXPECT_EQ(list.participants, (std::vector<JID>{J("5@lid"), J("8@s.whatsapp.net")}));
  ASSERT_EQ(list.lid_pairs.size(), 2u);
  EXPECT_EQ(list.lid_pairs[1].lid, J("4@lid"));
  EXPECT_EQ(list.lid_pairs[1].pn, J("8@s.whatsapp.net"));
}

}  // namespace
}  // namespace ostrel::tamsel
