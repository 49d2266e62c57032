/*
 * Drives GroupService with scripted answers and compares the queries it sends, as XML, with
 * hand-built nodes. Group queries go through the fixture's Sender() into sent_, photo queries
 * through a second function into photo_queries_; both take the front of the same answers_ queue,
 * so answers have to be queued in the order in which the calls will ask. A query that finds the
 * queue empty fails with kErrIQTimedOut. LID lookups and stored mappings end in a fake store that
 * counts the lookups and keeps the mappings.
 */
#include "tamsel/groups/group_requests.h"

#include "tamsel/groups/group_test_fixture.h"

namespace ostrel::tamsel::test {
namespace {

// Knows one pair, LID 555 with phone number 200. An unknown LID gives an empty JID and no error,
// and the two lookups from phone number to LID find nothing.
class OneLid : public LIDStore {
 public:
  Result<JID> GetLIDForPN(const Context&, const JID&) override { return JID{}; }
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context&, const std::vector<JID>&) override {
    return std::map<JID, JID>{};
  }
  Result<JID> GetPNForLID(const Context&, const JID& lid) override {
    ++lookups;
    return lid == Lid("555") ? Phone("200") : JID{};
  }
  Result<void> PutManyLIDMappings(const Context&,
                                  const std::vector<LIDMapping>& mappings) override {
    stored.insert(stored.end(), mappings.begin(), mappings.end());
    return {};
  }
  Result<void> PutLIDMapping(const Context&, const JID&, const JID&) override { return {}; }
  int lookups = 0;
  std::vector<LIDMapping> stored;
};

class GroupRequestsTest : public GroupFixture {
 protected:
  // cache_ and log_ belong to the base class and exist by now, while lids_ and photo_queries_ are
  // constructed after groups_. Until then just their addresses may be taken, and the lambda must
  // not run.
  GroupService groups_{{.send_group_iq = Sender(),
                        .send_iq = [this](const Context&, InfoQuery query) -> Result<Node> {
                          photo_queries_.push_back(query);
                          if (answers_.empty()) return Fail(kErrIQTimedOut);
                          Result<Node> answer = answers_.front();
                          answers_.pop_front();
                          return answer;
                        },
                        .generate_message_id = [] { return std::string("3EB0ABCDEF"); },
                        .cache = &cache_,
                        .lids = &lids_,
                        .log = log_.logger()}};
  OneLid lids_;
  std::vector<InfoQuery> photo_queries_;
};

TEST_F(GroupRequestsTest, SimpleRequests) {
  const JID group = Group("1-2");
  // Has no user part: leaving is asked of the group server itself, while the other rows address
  // the group.
  const JID server{.server = std::string(kGroupServer)};
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    JID to;
    Node content;
  };
  const std::vector<Case> cases = {
      {"name", [&] { return groups_.SetGroupName({}, group, "Club"); }, group,
       MakeNode("subject", {}, ToBytes("Club"))},
      {"empty description", [&] { return groups_.SetGroupDescription({}, group, ""); }, group,
       MakeNode("description", {}, Kids({MakeNode("body", {}, Bytes{})}))},
      {"unlocked", [&] { return groups_.SetGroupLocked({}, group, false); }, group,
       MakeNode("unlocked")},
      {"announce", [&] { return groups_.SetGroupAnnounce({}, group, true); }, group,
       MakeNode("announcement")},
      {"approval off", [&] { return groups_.SetGroupJoinApprovalMode({}, group, false); }, group,
       MakeNode("membership_approval_mode", {},
                Kids({MakeNode("group_join", {{"state", std::string("off")}})}))},
      {"add mode", [&] { return groups_.SetGroupMemberAddMode({}, group, "admin_add"); }, group,
       MakeNode("member_add_mode", {}, ToBytes("admin_add"))},
      {"leave", [&] { return groups_.LeaveGroup({}, group); }, server,
       MakeNode("leave", {}, Kids({MakeNode("group", {{"id", group}})}))},
      {"unlink", [&] { return groups_.UnlinkGroup({}, group, Group("3-4")); }, group,
       MakeNode("unlink", {{"unlink_type", std::string("sub_group")}},
                Kids({MakeNode("group", {{"jid", Group("3-4")}})}))},
      {"accept", [&] { return groups_.JoinGroupWithInvite({}, group, Phone("200"), "c", 99); },
       group,
       MakeNode("accept", {{"code", std::string("c")},
                           {"expiration", std::string("99")},
                           {"admin", Phone("200")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, sent_[0] would still be the query of the row before.
    sent_.clear();
    Answer(Kids({}));
    ASSERT_TRUE(c.call());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].type, "set");
    EXPECT_EQ(sent_[0].to, c.to);
    EXPECT_EQ(sent_[0].content.XMLString(), c.content.XMLString());
  }
  sent_.clear();
  // No answer is queued: an unknown mode has to be refused before anything is sent, or the error
  // would be a timeout instead of this text.
  const auto refused = groups_.SetGroupMemberAddMode({}, group, "everyone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid mode, must be 'admin_add' or 'all_member_add'");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(GroupRequestsTest, CreateSendsOptionsInOrderAndTheKeyWithoutItsPrefix) {
  struct Case {
    std::string key;
    std::string sent_key;
  };
  // An empty key is replaced by the generated id 3EB0ABCDEF, which goes out as ABCDEF; 3EB0XY
  // loses the same four characters, and KEY, which lacks them, stays whole.
  for (const Case& c : {Case{"", "ABCDEF"}, Case{"3EB0XY", "XY"}, Case{"KEY", "KEY"}}) {
    sent_.clear();
    Answer(Kids({GroupNode("1-2", {Member(Phone("200"))})}));
    const auto created = groups_.CreateGroup(
        {}, {.name = "Club",
             .participants = {Phone("200")},
             .create_key = c.key,
             .group_ephemeral = {.is_ephemeral = true, .disappearing_timer = 86400},
             .group_locked = {.is_locked = true},
             .group_parent = {.is_parent = true},
             .group_linked_parent = {.linked_parent_jid = Group("9-9")}});
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->jid, Group("1-2"));
    // The children have to come in the order participants, parent, locked, ephemeral. The linked
    // parent 9-9 is passed alongside is_parent, and no element is expected for it.
    EXPECT_EQ(sent_[0].content.XMLString(),
              MakeNode("create", {{"subject", std::string("Club")}, {"key", c.sent_key}},
                       Kids({Member(Phone("200")),
                             MakeNode("parent", {{"default_membership_approval_mode",
                                                  std::string("request_required")}}),
                             MakeNode("locked"),
                             MakeNode("ephemeral", {{"expiration", std::string("86400")},
                                                    {"trigger", std::string("1")}})}))
                  .XMLString());
  }
  Answer(Kids({}));
  EXPECT_EQ(groups_.CreateGroup({}, {.name = "x"}).error().text(),
            "missing <group> element in response to create group query");
}

TEST_F(GroupRequestsTest, AddLooksUpPhoneNumbersOfLidsAndReturnsPerMemberResults) {
  Answer(Kids({MakeNode(
      "add", {},
      Kids({MakeNode("participant", {{"jid", Lid("555")}, {"error", std::string("403")}},
                     Kids({MakeNode("add_request", {{"code", std::string("c")},
                                                    {"expiration", std::string("5")}})}))}))}));
  const auto added =
      groups_.UpdateGroupParticipants({}, Group("1-2"), {Lid("555"), Phone("300")}, "add");
  ASSERT_TRUE(added) << added.error().text();
  // LID 555 gains the phone number 200 from OneLid; 300 already is a phone number and goes out
  // with its jid alone.
  EXPECT_EQ(
      sent_[0].content.XMLString(),
      MakeNode("add", {},
               Kids({MakeNode("participant", {{"jid", Lid("555")}, {"phone_number", Phone("200")}}),
                     Member(Phone("300"))}))
          .XMLString());
  // Results follow the answer, not the request: two members went in, one comes back, and its error
  // does not fail the call.
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].error, 403);

  // The add above has already counted, so the removal is measured against this value and not
  // against zero.
  const int lookups = lids_.lookups;
  Answer(Kids({}));
  const auto removed = groups_.UpdateGroupParticipants({}, Group("1-2"), {Lid("555")}, "remove");
  EXPECT_EQ(lids_.lookups, lookups) << "only additions look up phone numbers";
  EXPECT_EQ(removed.error().text(),
            "missing <remove> element in response to group participants update");
}

TEST_F(GroupRequestsTest, TopicAsksForThePreviousIdAndDeletesWhenEmpty) {
  Answer(Kids({GroupNode("1-2", {})}));  // the info fetch: no description yet
  Answer(Kids({}));
  // Without a previous id the group info is fetched first, which makes two queries. Without a new
  // id the generated one is used, here with its 3EB0 prefix kept. The empty topic becomes
  // delete="true" with no body, and prev is left out because the fetched group has no description.
  ASSERT_TRUE(groups_.SetGroupTopic({}, Group("1-2"), "", "", ""));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(
      sent_[1].content.XMLString(),
      MakeNode("description", {{"id", std::string("3EB0ABCDEF")}, {"delete", std::string("true")}})
          .XMLString());
  Answer(Kids({}));
  // Both ids are given, so no info fetch comes first and this is the third query in all, sent_[2].
  ASSERT_TRUE(groups_.SetGroupTopic({}, Group("1-2"), "old", "new", "Hi"));
  EXPECT_EQ(sent_[2].content.XMLString(),
            MakeNode("description", {{"id", std::string("new")}, {"prev", std::string("old")}},
                     Kids({MakeNode("body", {}, ToBytes("Hi"))}))
                .XMLString());
}

TEST_F(GroupRequestsTest, InviteLinksAndTheirErrors) {
  Answer(Kids({MakeNode("invite", {{"code", std::string("AbC")}})}));
  EXPECT_EQ(*groups_.GetGroupInviteLink({}, Group("1-2"), false),
            std::string(kGroupInviteLinkPrefix) + "AbC");
  Answer(Fail(MakeIQError({.code = 403, .text = "forbidden"})));
  const auto forbidden = groups_.GetGroupInviteLink({}, Group("1-2"), true);
  EXPECT_EQ(forbidden.error().text(), "you're not participating in that group");
  EXPECT_TRUE(forbidden.error().Is(kErrIQForbidden));
  EXPECT_EQ(sent_[1].type, "set");

  // Where joining needs approval, the answer names the group in a different element; its jid is
  // returned all the same.
  Answer(Kids({MakeNode("membership_approval_request", {{"jid", Group("1-2")}})}));
  const auto joined = groups_.JoinGroupWithLink({}, std::string(kGroupInviteLinkPrefix) + "AbC");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, Group("1-2"));
  EXPECT_EQ(sent_[2].content.XMLString(),
            MakeNode("invite", {{"code", std::string("AbC")}}).XMLString());

  Answer(Fail(MakeIQError({.code = 410, .text = "gone"})));
  // A bare code is accepted in place of a full link, and status 410 becomes kErrInviteLinkRevoked.
  EXPECT_TRUE(groups_.GetGroupInfoFromLink({}, "AbC").error().Is(kErrInviteLinkRevoked));
}

TEST_F(GroupRequestsTest, PhotoRemovalAndInvalidImage) {
  Answer(Kids({}));
  // No image means removal: the query has no content, and the call returns "remove", as there is
  // no picture id to give.
  EXPECT_EQ(*groups_.SetGroupPhoto({}, Group("1-2"), std::nullopt), "remove");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(photo_queries_[0].content));
  // The same one-byte image is refused with 406 first and accepted afterwards, so the format error
  // comes from the service's answer and not from a look at the bytes.
  Answer(Fail(MakeIQError({.code = 406, .text = "not-acceptable"})));
  const auto bad = groups_.SetGroupPhoto({}, Group("1-2"), Bytes{1});
  EXPECT_TRUE(bad.error().Is(kErrInvalidImageFormat));
  Answer(Kids({MakeNode("picture", {{"id", std::string("77")}})}));
  EXPECT_EQ(*groups_.SetGroupPhoto({}, Group("1-2"), Bytes{1}), "77");
}

TEST_F(GroupRequestsTest, JoinedGroupsKeepsGroupsThatParsePartlyAndCachesThem) {
  // Lacks the creation attribute that GroupNode() sets, so it parses in part and must still be
  // returned and cached.
  Node broken = MakeNode("group", {{"id", std::string("3-4")}}, Kids({Member(Phone("300"))}));
  Answer(Kids(
      {MakeNode("groups", {},
                Kids({GroupNode("1-2", {MakeNode("participant", {{"jid", Lid("555")},
                                                                 {"phone_number", Phone("200")}})}),
                      broken, MakeNode("note")}))}));
  const auto groups = groups_.GetJoinedGroups({});
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(CachedMembers(Group("3-4")), std::vector<JID>{Phone("300")});
  // Member 200 came with both a LID and a phone number and gives a mapping; member 300 came with
  // one address and gives none.
  ASSERT_EQ(lids_.stored.size(), 1u);
  EXPECT_EQ(lids_.stored[0].pn, Phone("200"));
}

TEST_F(GroupRequestsTest, SubGroupsStopAtTheFirstBadGroup) {
  // The second group has no id and fails to parse. The error then carries the groups read before
  // it, here 1-2 alone.
  Answer(
      Kids({MakeNode("sub_groups", {},
                     Kids({MakeNode("group", {{"id", std::string("1-2")}}), MakeNode("group")}))}));
  const auto got = groups_.GetSubGroups({}, Group("9-9"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to parse group in subgroups list: "));
  const auto* partial = got.error().As<std::vector<GroupLinkTarget>>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->size(), 1u);
}

}  // namespace
}  // namespace ostrel::tamsel::test
