#include "tamsel/groups/group_notifications.h"

#include "tamsel/groups/group_parse.h"
#include "tamsel/groups/group_test_fixture.h"

namespace ostrel::tamsel::test {
namespace {

const JID kGroup = Group("1-2");

Node Notification(std::vector<Node> children, AttrMap extra = {}) {
  AttrMap attrs{{"type", std::string("w:gp2")},
                {"from", kGroup},
                {"t", std::string("1700000000")},
                {"participant", Lid("900")}};
  attrs.merge(extra);
  return MakeNode("notification", std::move(attrs), std::move(children));
}

Node LidMember(const JID& lid, const JID& pn) {
  return MakeNode("participant", {{"jid", lid}, {"phone_number", pn}});
}

class GroupNotificationsTest : public GroupFixture {
 protected:
  Result<GroupNotification> Parse(const Node& node) {
    return ParseGroupNotification(node, cache_, log_.logger(), kGroupInviteLinkPrefix);
  }
  events::GroupInfo Change(const Node& node) {
    auto parsed = Parse(node);
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? std::get<events::GroupInfo>(parsed->event) : events::GroupInfo{};
  }
  void CacheGroup(std::vector<JID> members) {
    std::vector<Node> nodes;
    for (const JID& member : members) nodes.push_back(Member(member));
    GroupInfo group;
    ASSERT_TRUE(ParseGroupNode(GroupNode("1-2", nodes), log_.logger(), group));
    cache_.CacheGroupInfo(group);
  }
};

TEST_F(GroupNotificationsTest, CreationCachesTheGroupAndRevealsItsPairs) {
  const Node create =
      MakeNode("create", {{"reason", std::string("invite")}, {"key", std::string("K")}},
               Kids({GroupNode("1-2", {LidMember(Lid("555"), Phone("200"))})}));
  auto parsed = Parse(Notification(Kids({create}), {{"notify", std::string("Ann")}}));
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& joined = std::get<events::JoinedGroup>(parsed->event);
  EXPECT_EQ(joined.reason, "invite");
  EXPECT_EQ(joined.create_key, "K");
  EXPECT_EQ(joined.notify, "Ann");
  EXPECT_EQ(joined.sender, Lid("900"));
  EXPECT_FALSE(joined.sender_pn);
  EXPECT_EQ(joined.group_info.jid, kGroup);
  ASSERT_EQ(parsed->lid_pairs.size(), 1u);
  EXPECT_EQ(CachedMembers(kGroup), std::vector<JID>{Lid("555")});
}

TEST_F(GroupNotificationsTest, FailuresProduceNothing) {
  struct Case {
    std::string name;
    Node node;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"create without group", Notification(Kids({MakeNode("create")})),
       "group create notification didn't contain group info"},
      {"create with a group lacking creation",
       Notification(
           Kids({MakeNode("create", {}, Kids({MakeNode("group", {{"id", std::string("1-2")}})}))})),
       "failed to parse group info in create notification: "},
      {"no time", MakeNode("notification", {{"from", kGroup}}, Kids({MakeNode("locked")})),
       "group change doesn't contain required attributes: "},
      {"subject without time",
       Notification(Kids({MakeNode("subject", {{"subject", std::string("x")}})})),
       "group change subject element doesn't contain required attributes: "},
      {"description without body",
       Notification(Kids({MakeNode("description", {{"id", std::string("d")}})})),
       "group change description has unexpected body: "},
      {"link without group",
       Notification(Kids({MakeNode("link", {{"link_type", std::string("sub_group")}})})),
       "missing <group> element in group link"},
      {"leave after a bad child",
       Notification(
           Kids({MakeNode("remove", {}, Kids({Member(Phone("300"))})), MakeNode("delete")})),
       "group change delete element doesn't contain required attributes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheGroup({Phone("300")});
    auto parsed = Parse(c.node);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text().starts_with(c.error_start)) << parsed.error().text();
    EXPECT_EQ(CachedMembers(kGroup), std::vector<JID>{Phone("300")}) << "the cache is untouched";
  }
}

TEST_F(GroupNotificationsTest, MemberChildrenAddUp) {
  const Node node = Notification(Kids({
      MakeNode("add", {{"reason", std::string("invite")}, {"v_id", std::string("1")}},
               Kids({LidMember(Lid("555"), Phone("200"))})),
      MakeNode("add", {{"v_id", std::string("2")}}, Kids({LidMember(Lid("556"), Phone("201"))})),
      MakeNode("remove", {{"prev_v_id", std::string("2")}, {"v_id", std::string("3")}},
               Kids({LidMember(Lid("557"), Phone("202"))})),
  }));
  auto parsed = Parse(node);
  ASSERT_TRUE(parsed);
  const auto& change = std::get<events::GroupInfo>(parsed->event);
  EXPECT_EQ(change.join, (std::vector<JID>{Lid("555"), Lid("556")}));
  EXPECT_EQ(change.leave, std::vector<JID>{Lid("557")});
  EXPECT_EQ(change.join_reason, "");
  EXPECT_EQ(change.participant_version_id, "3");
  EXPECT_EQ(change.prev_participant_version_id, "2");
  EXPECT_EQ(parsed->lid_pairs.size(), 3u) << "every member child's pairs are kept";
}

TEST_F(GroupNotificationsTest, JoinsAndLeavesEditOnlyACachedGroup) {
  CacheGroup({Phone("1"), Phone("2"), Phone("3")});
  Change(Notification(Kids({MakeNode("remove", {}, Kids({Member(Phone("1"))})),
                            MakeNode("add", {}, Kids({Member(Phone("4"))}))})));
  std::vector<JID> members = CachedMembers(kGroup);
  std::ranges::sort(members);
  EXPECT_EQ(members, (std::vector<JID>{Phone("2"), Phone("3"), Phone("4")}));

  Change(Notification(Kids({MakeNode("add", {}, Kids({Member(Phone("4")), Member(Phone("4"))}))})));
  EXPECT_EQ(CachedMembers(kGroup).size(), 3u) << "a member already there is not added again";

  const JID other = Group("7-7");
  Change(MakeNode("notification", {{"from", other}, {"t", std::string("1")}},
                  Kids({MakeNode("add", {}, Kids({Member(Phone("4"))}))})));
  EXPECT_TRUE(CachedMembers(other).empty());
}

TEST_F(GroupNotificationsTest, ChangeKinds) {
  const auto change = Change(Notification(Kids({
      MakeNode("unlocked"),
      MakeNode("not_ephemeral"),
      MakeNode("invite", {{"code", std::string("AbC")}}),
      MakeNode("subject", {{"subject", std::string("Club")}, {"s_t", std::string("5")}}),
      MakeNode("description", {{"id", std::string("d")}}, Kids({MakeNode("delete")})),
      MakeNode("not_announcement", {{"v_id", std::string("9")}}),
      MakeNode("ephemeral_x"),
      MakeNode("create"),
  })));
  ASSERT_TRUE(change.locked);
  EXPECT_FALSE(change.locked->is_locked);
  ASSERT_TRUE(change.ephemeral);
  EXPECT_FALSE(change.ephemeral->is_ephemeral);
  EXPECT_EQ(change.new_invite_link, std::string(kGroupInviteLinkPrefix) + "AbC");
  ASSERT_TRUE(change.name);
  EXPECT_EQ(change.name->name, "Club");
  ASSERT_TRUE(change.topic);
  EXPECT_TRUE(change.topic->topic_deleted);
  EXPECT_EQ(change.topic->topic_set_by, Lid("900"));
  ASSERT_TRUE(change.announce);
  EXPECT_EQ(change.announce->announce_version_id, "9");
  EXPECT_FALSE(change.membership_approval_mode);
  ASSERT_EQ(change.unknown_changes.size(), 2u);
  EXPECT_EQ(change.unknown_changes[1].tag, "create");

  const auto ephemeral = Change(Notification(Kids({
      MakeNode("ephemeral", {{"expiration", std::string("4294967297")}}),
      MakeNode("description", {{"id", std::string("d")}}, ToBytes("plain")),
  })));
  EXPECT_EQ(ephemeral.ephemeral->disappearing_timer, 1u) << "the low 32 bits";
  EXPECT_EQ(ephemeral.topic->topic, "plain");
}

}  // namespace
}  // namespace ostrel::tamsel::test
