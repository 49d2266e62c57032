#include "tamsel/account/privacy_settings.h"

#include "tamsel/account/account_test_fixture.h"

namespace ostrel::tamsel::test {
namespace {

Node Category(std::string name, std::optional<std::string> value) {
  AttrMap attrs{{"name", std::move(name)}};
  if (value) attrs.emplace("value", *value);
  return MakeNode("category", std::move(attrs));
}

Node SettingsAnswer(std::initializer_list<Node> categories) {
  return ResultNode(Kids({MakeNode("privacy", {}, std::vector<Node>(categories))}));
}

class PrivacySettingsTest : public AccountFixture {
 protected:
  PrivacySettingsService settings_{Link()};
};

TEST_F(PrivacySettingsTest, ReadsOnceAndServesTheCache) {
  Answer(SettingsAnswer({Category("readreceipts", "none"), Category("last", "contacts"),
                         Category("unknown", "x"), MakeNode("other")}));
  const PrivacySettings first = settings_.Get({});
  EXPECT_EQ(first.read_receipts, "none");
  EXPECT_EQ(first.last_seen, "contacts");
  EXPECT_EQ(settings_.Get({}), first);
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].xmlns, "privacy");
  EXPECT_EQ(queries_[0].type, "get");
}

TEST_F(PrivacySettingsTest, FailedReadGivesEmptySettingsAndAMissingElementAnError) {
  Answer(Fail(IQErrorOf(500, "internal-server-error")));
  EXPECT_EQ(settings_.Get({}), PrivacySettings{});
  Answer(ResultNode());
  const auto missing = settings_.TryFetch({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "missing <privacy> element in response to privacy settings query");
}

TEST_F(PrivacySettingsTest, NotificationAppliesOverTheCurrentSettings) {
  Answer(SettingsAnswer({Category("stickers", "all"), Category("online", "all")}));
  settings_.HandleNotification(
      {}, MakeNode("privacy", {}, Kids({Category("stickers", "none"), Category("status", {})})));
  const auto got = Events<events::PrivacySettings>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].stickers_changed);
  EXPECT_TRUE(got[0].status_changed) << "a category without value is still a change";
  EXPECT_FALSE(got[0].online_changed);
  EXPECT_EQ(got[0].new_settings.stickers, "none");
  EXPECT_EQ(got[0].new_settings.online, "all");
  EXPECT_EQ(settings_.Get({}).stickers, "none");

  // Without settings to apply it to, the notification is dropped.
  PrivacySettingsService fresh{Link()};
  events_.clear();
  fresh.HandleNotification({}, MakeNode("privacy", {}, Kids({Category("stickers", "all")})));
  EXPECT_TRUE(Events<events::PrivacySettings>().empty());
}

TEST_F(PrivacySettingsTest, SetUpdatesTheCacheForEveryCategoryAndNotOnFailure) {
  Answer(SettingsAnswer({Category("messages", "all")}));
  Answer(ResultNode());
  const auto set = settings_.Set({}, "messages", "contacts");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->messages, "contacts");
  EXPECT_EQ(settings_.Get({}).messages, "contacts");
  EXPECT_EQ(std::get<std::vector<Node>>(queries_[1].content)[0].XMLString(),
            MakeNode("privacy", {}, Kids({Category("messages", "contacts")})).XMLString());

  Answer(Fail(IQErrorOf(400, "bad-request")));
  EXPECT_TRUE(settings_.Set({}, "defense", "on").error().Is(kErrIQBadRequest));
  EXPECT_EQ(settings_.Get({}).defense, "");
}

TEST_F(PrivacySettingsTest, DisappearingTimerDropsFractions) {
  Answer(ResultNode());
  ASSERT_TRUE(settings_.SetDefaultDisappearingTimer({}, 90min + 500ms));
  EXPECT_EQ(OnlyContent().XMLString(),
            MakeNode("disappearing_mode", {{"duration", std::string("5400")}}).XMLString());
  EXPECT_EQ(queries_[0].xmlns, "disappearing_mode");
}

}  // namespace
}  // namespace ostrel::tamsel::test
