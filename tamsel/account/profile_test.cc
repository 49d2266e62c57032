#include "tamsel/account/profile.h"

#include "tamsel/account/account_test_fixture.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace ostrel::tamsel::test {
namespace {

Node PictureAnswer(AttrMap attrs) {
  return ResultNode(Kids({MakeNode("picture", std::move(attrs))}));
}

class ProfileTest : public AccountFixture {
 protected:
  ContactInfo Contact(const JID& jid) {
    return ostrel::test::Must(device_->Contacts()->GetContact({}, jid));
  }
  ProfileService profiles_{Link()};
};

TEST_F(ProfileTest, PictureAnswers) {
  struct Case {
    std::string name;
    GetProfilePictureParams params;
    Result<Node> answer;
    // "info", "nothing", or the error text
    std::string want;
  };
  const AttrMap full{{"id", std::string("42")},
                     {"url", std::string("https://pps.example/p.jpg")},
                     {"type", std::string("image")},
                     {"direct_path", std::string("/p.jpg")},
                     {"hash", std::string("AAEC")}};
  const std::vector<Case> cases = {
      {"picture", {}, PictureAnswer(full), "info"},
      {"unchanged",
       {.existing_id = "42"},
       PictureAnswer({{"status", std::string("304")}}),
       "nothing"},
      {"no picture child with an id held", {.existing_id = "42"}, ResultNode(), "nothing"},
      {"no picture child",
       {},
       ResultNode(),
       "missing <picture> element in response to profile picture query"},
      {"no picture set",
       {},
       PictureAnswer({{"status", std::string("204")}}),
       "that user or group does not have a profile picture"},
      {"not found",
       {},
       Fail(IQErrorOf(404, "item-not-found")),
       "that user or group does not have a profile picture"},
      {"hidden",
       {},
       Fail(IQErrorOf(401, "not-authorized")),
       "the user has hidden their profile picture from you"},
      {"community without pictures",
       {.is_community = true},
       PictureAnswer(full),
       "missing <pictures> element in response to profile picture query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    const auto got = profiles_.GetProfilePictureInfo({}, Phone("200"), c.params);
    if (c.want == "info") {
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->url, "https://pps.example/p.jpg");
      EXPECT_EQ((*got)->id, "42");
      EXPECT_EQ((*got)->hash, (Bytes{0, 1, 2}));
    } else if (c.want == "nothing") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The translated errors still match the service's answer, and the bare 204 is not wrapped.
  Answer(Fail(IQErrorOf(404, "item-not-found")));
  const auto not_found = profiles_.GetProfilePictureInfo({}, Phone("200"));
  EXPECT_TRUE(not_found.error().Is(kErrProfilePictureNotSet));
  EXPECT_TRUE(not_found.error().Is(kErrIQNotFound));
  Answer(Fail(IQErrorOf(401, "not-authorized")));
  EXPECT_TRUE(profiles_.GetProfilePictureInfo({}, Phone("200")).error().Is(kErrIQNotAuthorized));
}

TEST_F(ProfileTest, PictureWithoutUrlGivesThePartialInfoAndTheMissingAttribute) {
  Answer(PictureAnswer({{"id", std::string("42")},
                        {"type", std::string("image")},
                        {"direct_path", std::string("/p")}}));
  const auto got = profiles_.GetProfilePictureInfo({}, Phone("200"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().contains("'url'")) << got.error().text();
  const auto* partial = got.error().As<ProfilePictureInfo>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->id, "42");
  EXPECT_EQ(partial->url, "");
}

TEST_F(ProfileTest, PictureRequestShapes) {
  const JID user = Phone("200");
  ostrel::test::Must(device_->PrivacyTokens()->PutPrivacyTokens(
      {}, {{.user = user, .token = ToBytes("tok"), .timestamp = Time::FromUnix(5)}}));
  Answer(ResultNode());
  (void)profiles_.GetProfilePictureInfo(
      {}, user, {.preview = true, .common_gid = J("1-2@g.us"), .persona_id = "p"});
  EXPECT_EQ(queries_[0].xmlns, "w:profile:picture");
  EXPECT_EQ(queries_[0].target, user);
  EXPECT_EQ(OnlyContent().XMLString(), MakeNode("picture",
                                                {{"query", std::string("url")},
                                                 {"type", std::string("preview")},
                                                 {"common_gid", J("1-2@g.us")},
                                                 {"persona_id", std::string("p")}},
                                                Kids({MakeNode("tctoken", {}, ToBytes("tok"))}))
                                           .XMLString());

  queries_.clear();
  const JID community = J("5-6@g.us");
  Answer(ResultNode(Kids(
      {MakeNode("pictures", {}, Kids({MakeNode("picture", {{"status", std::string("304")}})}))})));
  ASSERT_TRUE(profiles_.GetProfilePictureInfo(
      {}, community, {.existing_id = "7", .is_community = true, .common_gid = J("1-2@g.us")}));
  EXPECT_EQ(queries_[0].xmlns, "w:g2");
  EXPECT_EQ(queries_[0].to, community);
  EXPECT_TRUE(queries_[0].target.IsEmpty());
  EXPECT_EQ(OnlyContent().XMLString(),
            MakeNode("pictures", {},
                     Kids({MakeNode("picture", {{"query", std::string("url")},
                                                {"type", std::string("image")},
                                                {"id", std::string("7")},
                                                {"parent_group_jid", community}})}))
                .XMLString());
}

TEST_F(ProfileTest, PushNameIsStoredUnderBothAddressesAndAnnouncedOnce) {
  ostrel::test::Must(lids_->PutLIDMapping({}, Lid("555"), Phone("200")));
  profiles_.UpdatePushName({}, Phone("200", 3), {}, nullptr, "Ann");
  profiles_.UpdatePushName({}, Phone("200", 3), {}, nullptr, "Ann");
  const auto got = Events<events::PushName>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].jid, Phone("200"));
  EXPECT_EQ(got[0].jid_alt, Lid("555"));
  EXPECT_EQ(got[0].new_push_name, "Ann");
  EXPECT_EQ(Contact(Phone("200")).push_name, "Ann");
  EXPECT_EQ(Contact(Lid("555")).push_name, "Ann");
}

TEST_F(ProfileTest, BusinessNameIsFoundUnderThePlainUser) {
  profiles_.UpdateBusinessName({}, Phone("200", 3), {}, nullptr, "Shop");
  EXPECT_EQ(Contact(Phone("200")).business_name, "Shop");
  const auto got = Events<events::BusinessName>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].jid, Phone("200", 3)) << "the event names the address it came from";
}

TEST_F(ProfileTest, HistoryPushNamesSkipPlaceholdersAndBadIds) {
  profiles_.HandleHistoricalPushNames({}, {{"200@s.whatsapp.net", "Ann"},
                                           {"300@s.whatsapp.net", "-"},
                                           {"a:b:c@s.whatsapp.net", "Bad"},
                                           {"400@s.whatsapp.net", "Bob"}});
  EXPECT_EQ(Contact(Phone("200")).push_name, "Ann");
  EXPECT_FALSE(Contact(Phone("300")).found);
  EXPECT_EQ(Contact(Phone("400")).push_name, "Bob");
  EXPECT_TRUE(events_.empty());
}

TEST(VerifiedNameTest, DecodesOnlyBytesOfAVerifiedNameInsideBusiness) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details details;
  details.set_verifiedname("Shop");
  WAWebProtobufsVnameCert::VerifiedNameCertificate certificate;
  certificate.set_details(details.SerializeAsString());
  const Node verified = MakeNode("verified_name", {}, ToBytes(certificate.SerializeAsString()));

  const auto parsed = ParseVerifiedName(MakeNode("business", {}, Kids({verified})));
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->Name(), "Shop");

  EXPECT_FALSE(*ParseVerifiedName(MakeNode("other", {}, Kids({verified}))));
  EXPECT_FALSE(*ParseVerifiedName(MakeNode("business")));
  EXPECT_FALSE(*ParseVerifiedNameContent(MakeNode("verified_name", {}, std::string("text"))));
  EXPECT_FALSE(ParseVerifiedNameContent(MakeNode("verified_name", {}, Bytes{0xff, 0xff})));
}

}  // namespace
}  // namespace ostrel::tamsel::test
