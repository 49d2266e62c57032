#include "tamsel/account/presence.h"

#include "tamsel/account/account_test_fixture.h"

namespace ostrel::tamsel::test {
namespace {

class PresenceTest : public AccountFixture {
 protected:
  ReceiptActivity activity_;
  PresenceService presence_{Link(), activity_};
};

TEST_F(PresenceTest, PresenceNodesBecomeEventsOrNothing) {
  struct Case {
    std::string name;
    AttrMap attrs;
    std::optional<events::Presence> want;
  };
  const JID from = Phone("200");
  const std::vector<Case> cases = {
      {"online without type", {{"from", from}}, events::Presence{.from = from}},
      {"offline with last seen",
       {{"from", from}, {"type", std::string("unavailable")}, {"last", std::string("1700000000")}},
       events::Presence{
           .from = from, .unavailable = true, .last_seen = Time::FromUnix(1700000000)}},
      {"hidden last seen",
       {{"from", from}, {"last", std::string("deny")}},
       events::Presence{.from = from}},
      {"unknown type stays online",
       {{"from", from}, {"type", std::string("probe")}},
       events::Presence{.from = from}},
      {"no from", {{"type", std::string("unavailable")}}, std::nullopt},
      {"from is no JID", {{"from", std::string("a:b:c@x")}}, std::nullopt},
      {"last is no number", {{"from", from}, {"last", std::string("soon")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    presence_.HandlePresence({}, MakeNode("presence", c.attrs));
    const auto got = Events<events::Presence>();
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, c.want->from);
    EXPECT_EQ(got[0].unavailable, c.want->unavailable);
    EXPECT_EQ(got[0].last_seen, c.want->last_seen);
  }
  EXPECT_TRUE(sent_.empty()) << "presence is never acknowledged";
}

TEST_F(PresenceTest, ChatStateNeedsExactlyOneChild) {
  const JID group = J("123-456@g.us");
  const AttrMap source{{"from", group}, {"participant", Phone("200")}};
  struct Case {
    std::string name;
    std::vector<Node> children;
    std::optional<std::pair<std::string, std::string>> want;  // state, media
  };
  const std::vector<Case> cases = {
      {"typing", {MakeNode("composing")}, std::pair{"composing", ""}},
      {"recording",
       {MakeNode("composing", {{"media", std::string("audio")}})},
       std::pair{"composing", "audio"}},
      {"unknown state still reported", {MakeNode("recording")}, std::pair{"recording", ""}},
      {"two children", {MakeNode("composing"), MakeNode("paused")}, std::nullopt},
      {"no children", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    presence_.HandleChatState({}, MakeNode("chatstate", source, c.children));
    const auto got = Events<events::ChatPresence>();
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, c.want->first);
    EXPECT_EQ(got[0].media, c.want->second);
    EXPECT_EQ(got[0].source.chat, group);
    EXPECT_EQ(got[0].source.sender, Phone("200"));
  }
  // A group chat state without its participant is dropped.
  events_.clear();
  presence_.HandleChatState({},
                            MakeNode("chatstate", {{"from", group}}, Kids({MakeNode("paused")})));
  EXPECT_TRUE(Events<events::ChatPresence>().empty());
}

TEST_F(PresenceTest, ChatPresenceCarriesMediaOnlyWhileComposing) {
  const JID chat = Phone("200");
  ASSERT_TRUE(presence_.SendChatPresence({}, chat, "paused", "audio"));
  ASSERT_TRUE(presence_.SendChatPresence({}, chat, "composing", "audio"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].XMLString(),
            MakeNode("chatstate", {{"from", own_}, {"to", chat}}, Kids({MakeNode("paused")}))
                .XMLString());
  EXPECT_EQ(sent_[1].XMLString(),
            MakeNode("chatstate", {{"from", own_}, {"to", chat}},
                     Kids({MakeNode("composing", {{"media", std::string("audio")}})}))
                .XMLString());

  device_->SetIdentity({});
  EXPECT_TRUE(presence_.SendChatPresence({}, chat, "paused", "").error().Is(kErrNotLoggedIn));
}

TEST_F(PresenceTest, OwnPresenceSwitchesReceiptsAndNeedsAPushName) {
  EXPECT_FALSE(activity_.Active());
  ASSERT_TRUE(presence_.SendPresence({}, "available"));
  EXPECT_TRUE(activity_.Active());
  EXPECT_EQ(sent_.back().XMLString(),
            MakeNode("presence", {{"type", std::string("available")}, {"name", std::string("Me")}})
                .XMLString());

  // The flag follows the request even when the send fails.
  send_error_ = Error(kErrNotConnected);
  EXPECT_TRUE(presence_.SendPresence({}, "unavailable").error().Is(kErrNotConnected));
  EXPECT_FALSE(activity_.Active());

  send_error_.reset();
  ASSERT_TRUE(presence_.SendPresence({}, "available"));
  device_->SetPushName("");
  const std::size_t sent_before = sent_.size();
  EXPECT_TRUE(presence_.SendPresence({}, "unavailable").error().Is(kErrNoPushName));
  EXPECT_TRUE(activity_.Active()) << "a refused send changes nothing";
  EXPECT_EQ(sent_.size(), sent_before);
}

TEST_F(PresenceTest, SubscriptionCarriesTheStoredToken) {
  const JID with_token = Phone("200");
  const JID without = Phone("300");
  ostrel::test::Must(device_->PrivacyTokens()->PutPrivacyTokens(
      {}, {{.user = with_token, .token = ToBytes("tok"), .timestamp = Time::FromUnix(5)}}));
  ASSERT_TRUE(presence_.SubscribePresence({}, with_token));
  ASSERT_TRUE(presence_.SubscribePresence({}, without));
  EXPECT_EQ(sent_[0].XMLString(),
            MakeNode("presence", {{"type", std::string("subscribe")}, {"to", with_token}},
                     Kids({MakeNode("tctoken", {}, ToBytes("tok"))}))
                .XMLString());
  EXPECT_EQ(sent_[1].XMLString(),
            MakeNode("presence", {{"type", std::string("subscribe")}, {"to", without}},
                     Kids({MakeNode("tctoken")}))
                .XMLString());

  presence_.error_on_subscribe_presence_without_token = true;
  const Result<void> refused = presence_.SubscribePresence({}, Phone("300", 4));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNoPrivacyToken));
  EXPECT_EQ(refused.error().text(), "no privacy token stored for 300@s.whatsapp.net");
  EXPECT_EQ(sent_.size(), 2u);
}

}  // namespace
}  // namespace ostrel::tamsel::test
