#include "tamsel/account/lookups.h"

#include "tamsel/account/account_test_fixture.h"

namespace ostrel::tamsel::test {
namespace {

Node ListAnswer(std::vector<Node> users) {
  return ResultNode(Kids({MakeNode("usync", {}, Kids({MakeNode("list", {}, std::move(users))}))}));
}

class LookupsTest : public AccountFixture {
 protected:
  QuerySender Sender() {
    AccountLink link = Link();
    return {.send_iq = link.send_iq, .generate_request_id = [] { return std::string("r1"); }};
  }
  ProfileService profiles_{Link()};
  AccountLookups lookups_{Link(), Sender(), profiles_};
};

TEST_F(LookupsTest, IsOnWhatsAppEchoesTheServicesTextAndSkipsEntriesWithoutJID) {
  Answer(ListAnswer({
      MakeNode("user", {{"jid", Phone("491")}},
               Kids({MakeNode("contact", {{"type", std::string("in")}}, ToBytes("+491@c.us"))})),
      MakeNode(
          "user", {{"jid", Phone("492")}},
          Kids({MakeNode("contact", {{"type", std::string("out")}}, ToBytes("492@c.us@c.us"))})),
      MakeNode("user", {{"jid", Phone("493")}, {"type", std::string("in")}}),
      MakeNode("user", {}, Kids({MakeNode("contact")})),
      MakeNode("other", {{"jid", Phone("494")}}),
  }));
  const auto got = lookups_.IsOnWhatsApp({}, {"+491", "492", "493"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].query, "+491");
  EXPECT_TRUE((*got)[0].is_in);
  EXPECT_EQ((*got)[1].query, "492@c.us") << "only the last suffix goes";
  EXPECT_FALSE((*got)[1].is_in);
  EXPECT_EQ((*got)[2].query, "") << "without contact the user element is read";
  EXPECT_TRUE((*got)[2].is_in);
  // The numbers go out as given, each as a contact on the legacy server.
  const std::string sent = queries_[0].xmlns == "usync"
                               ? std::get<std::vector<Node>>(queries_[0].content)[0].XMLString()
                               : "";
  EXPECT_TRUE(sent.contains("+491@c.us")) << sent;
}

TEST_F(LookupsTest, UserInfoStoresPairsFromTheAnswerAndKeepsTheLaterDuplicate) {
  Answer(ListAnswer({
      MakeNode(
          "user", {{"jid", Phone("200")}},
          Kids({MakeNode("status", {}, ToBytes("first")), MakeNode("lid", {{"val", Lid("555")}})})),
      MakeNode(
          "user", {{"jid", Phone("200")}, {"id", std::string("pic")}},
          Kids({MakeNode("status", {}, ToBytes("busy")), MakeNode("lid", {{"val", Lid("555")}})})),
      MakeNode("user", {{"jid", Phone("300")}}),
  }));
  const auto got = lookups_.GetUserInfo({}, {Phone("201")});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const UserInfo& info = got->at(Phone("200"));
  EXPECT_EQ(info.status, "busy");
  EXPECT_EQ(info.picture_id, "pic") << "without picture the user's own id is read";
  EXPECT_EQ(info.lid, Lid("555"));
  EXPECT_TRUE(got->at(Phone("300")).lid.IsEmpty());
  EXPECT_EQ(ostrel::test::Must(lids_->GetPNForLID({}, Lid("555"))), Phone("200"));
}

TEST_F(LookupsTest, UserInfoFailsWithTheQuery) {
  Answer(Fail(IQErrorOf(500, "internal-server-error")));
  EXPECT_FALSE(lookups_.GetUserInfo({}, {Phone("200")}));
}

TEST(BusinessProfileTest, ParsesTheProfileAndFallsBackToItsParent) {
  const Node profile = MakeNode(
      "profile", {{"jid", Phone("200")}},
      Kids({MakeNode("address", {}, ToBytes("Main St")), MakeNode("email", {}, ToBytes("a@b")),
            MakeNode("business_hours", {{"timezone", std::string("UTC")}},
                     Kids({MakeNode("business_hours_config", {{"day_of_week", std::string("MON")},
                                                              {"mode", std::string("open_24h")}}),
                           MakeNode("note")})),
            MakeNode("categories", {},
                     Kids({MakeNode("category", {{"id", std::string("1")}}, ToBytes("Food")),
                           MakeNode("other")}))}));
  const auto parsed = ParseBusinessProfile(MakeNode("business_profile", {}, Kids({profile})));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->jid, Phone("200"));
  EXPECT_EQ(parsed->address, "Main St");
  EXPECT_EQ(parsed->business_hours_time_zone, "UTC");
  ASSERT_EQ(parsed->business_hours.size(), 1u);
  EXPECT_EQ(parsed->business_hours[0].mode, "open_24h");
  ASSERT_EQ(parsed->categories.size(), 1u);
  EXPECT_EQ(parsed->categories[0].name, "Food");
  // Without "profile_options" the profile's own children are read as options.
  EXPECT_EQ(parsed->profile_options.at("address"), "Main St");
  EXPECT_EQ(parsed->profile_options.at("categories"), "");

  const auto no_jid = ParseBusinessProfile(MakeNode("business_profile"));
  ASSERT_FALSE(no_jid);
  EXPECT_EQ(no_jid.error().text(), "missing jid in business profile");
}

}  // namespace
}  // namespace ostrel::tamsel::test
