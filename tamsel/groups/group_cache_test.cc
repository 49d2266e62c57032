#include "tamsel/groups/group_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tamsel/connection/errors.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }
std::string S(std::string_view text) { return std::string(text); }

Node Answer(std::string id, std::vector<Node> children) {
  return MakeNode(
      "iq", {}, std::vector<Node>{MakeNode("group", {{"id", id}, {"creation", S("1")}}, children)});
}

TEST(GroupCacheTest, MissesAskOnceAndHandedOutMembersStayAsTheyWere) {
  std::atomic<int> queries = 0;
  GroupCache cache(
      [&](const Context&, std::string_view type, const JID& to, Node content) -> Result<Node> {
        EXPECT_EQ(type, "get");
        EXPECT_EQ(to, J("1-2@g.us"));
        EXPECT_EQ(content.XMLString(),
                  MakeNode("query", {{"request", S("interactive")}}).XMLString());
        ++queries;
        return Answer("1-2", {MakeNode("participant", {{"jid", J("5@lid")}}),
                              MakeNode("announcement"), MakeNode("default_sub_group")});
      },
      nullptr, nullptr, Logger());

  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] { EXPECT_OK(cache.GetCachedGroupData({}, J("1-2@g.us"))); });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(queries, 1);

  auto data = cache.GetCachedGroupData({}, J("1-2@g.us"));
  ASSERT_OK(data);
  EXPECT_TRUE((*data)->community_announcement_group);
  cache.AddMembers(J("1-2@g.us"), {J("6@lid")});
  EXPECT_EQ((*data)->members, std::vector<JID>{J("5@lid")});
  EXPECT_EQ((*cache.GetCachedGroupData({}, J("1-2@g.us")))->members,
            (std::vector<JID>{J("5@lid"), J("6@lid")}));

  cache.Forget(J("1-2@g.us"));
  ASSERT_OK(cache.GetCachedGroupData({}, J("1-2@g.us")));
  EXPECT_EQ(queries, 2);
}

TEST(GroupCacheTest, QueryFailuresBecomeGroupErrorsAndNothingIsCached) {
  Result<Node> answer = Fail(kErrIQNotFound);
  GroupCache cache([&](const Context&, std::string_view, const JID&, Node) { return answer; },
                   nullptr, nullptr, Logger());
  const JID group = J("1-2@g.us");

  auto missing = cache.GetGroupInfo({}, group);
  EXPECT_EQ(test::ErrorText(missing), "that group does not exist");
  EXPECT_TRUE(missing.error().Is(kErrIQNotFound));
  answer = Fail(kErrIQForbidden);
  auto forbidden = cache.GetCachedGroupData({}, group);
  EXPECT_TRUE(test::FailsWith(forbidden, kErrNotInGroup));
  EXPECT_TRUE(forbidden.error().Is(kErrIQForbidden));

  answer = MakeNode("iq");
  EXPECT_EQ(test::ErrorText(cache.GetGroupInfo({}, group)),
            "missing <group> element in response to group info query");

  answer = MakeNode("iq", {}, std::vector<Node>{MakeNode("group", {{"id", S("1-2")}})});
  auto partial = cache.GetGroupInfo({}, group);
  ASSERT_FALSE(partial.has_value());
  ASSERT_NE(partial.error().As<GroupInfo>(), nullptr);
  EXPECT_EQ(partial.error().As<GroupInfo>()->jid, group);

  answer = Answer("other", {});  // the service answered about another group
  EXPECT_FALSE(cache.GetCachedGroupData({}, group).has_value());
}

}  // namespace
}  // namespace ostrel::tamsel
