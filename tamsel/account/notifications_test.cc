#include "tamsel/account/notifications.h"

#include "tamsel/account/account_test_fixture.h"
#include "tamsel/types/participant_hash.h"

namespace ostrel::tamsel::test {
namespace {

Node Notification(std::string type, AttrMap attrs, std::vector<Node> children = {}) {
  attrs.emplace("type", std::move(type));
  attrs.emplace("id", std::string("n1"));
  return MakeNode("notification", std::move(attrs), std::move(children));
}

class NotificationsTest : public AccountFixture {
 protected:
  NotificationsTest() {
    NotificationDeps deps{
        .link = Link(),
        .user_devices = &devices_,
        .groups = &groups_,
        .upload_prekeys = [this](const Context&) { ++uploads_; },
        .fetch_app_state = [this](const Context&, const std::string& name) -> Result<void> {
          fetched_.push_back(name);
          if (name == "dropped") return Fail(kErrNotConnected);
          if (name == "broken") return Fail("bad patch");
          return {};
        },
        .newsletter_joined = [this](const json::Value&) { ++joins_; }};
    service_ = std::make_unique<NotificationService>(std::move(deps));
  }

  void Handle(const Node& node) {
    service_->HandleNotification({}, node);
    ASSERT_TRUE(service_->WaitIdle({}));
  }
  std::size_t Acks() {
    return std::ranges::count_if(sent_, [](const Node& node) { return node.tag == "ack"; });
  }

  UserDevices devices_{QuerySender{}};
  GroupCache groups_{[](const Context&, std::string_view, const JID&, Node) -> Result<Node> {
                       return Fail(kErrIQTimedOut);
                     },
                     lids_.get(), nullptr, log_.logger()};
  int uploads_ = 0;
  int joins_ = 0;
  std::vector<std::string> fetched_;
  std::unique_ptr<NotificationService> service_;
};

TEST_F(NotificationsTest, AcknowledgesEveryTypedNotificationWhateverItHolds) {
  service_->HandleNotification({}, MakeNode("notification", {{"from", kServerJID}}));
  EXPECT_EQ(Acks(), 0u) << "without a type there is nothing to acknowledge";

  Handle(Notification("brand_new", {{"from", kServerJID}, {"participant", Phone("200")}}));
  ASSERT_EQ(Acks(), 1u);
  EXPECT_EQ(sent_[0].XMLString(), MakeNode("ack", {{"class", std::string("notification")},
                                                   {"id", std::string("n1")},
                                                   {"to", kServerJID},
                                                   {"participant", Phone("200")},
                                                   {"type", std::string("brand_new")}})
                                      .XMLString());

  // Malformed notifications of every kind: acknowledged, nothing reported, nothing stored.
  for (const std::string type : {"w:gp2", "picture", "privacy_token", "mex", "status", "devices",
                                 "encrypt", "account_sync", "server_sync", "fbid:devices"}) {
    SCOPED_TRACE(type);
    sent_.clear();
    events_.clear();
    Handle(Notification(type, {}, Kids({MakeNode("garbage", {}, ToBytes("{"))})));
    EXPECT_EQ(Acks(), 1u);
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_EQ(uploads_, 0);
}

TEST_F(NotificationsTest, SynchronousAckIsWithheldWhenAnEventHandlerFailsAGroupChange) {
  service_->synchronous_ack = true;
  fail_dispatch_ = true;
  const Node change = Notification(
      "w:gp2", {{"from", J("1-2@g.us")}, {"t", std::string("5")}},
      Kids({MakeNode("add", {},
                     Kids({MakeNode("participant",
                                    {{"jid", Lid("555")}, {"phone_number", Phone("200")}})}))}));
  Handle(change);
  EXPECT_EQ(Acks(), 0u);
  EXPECT_EQ(Events<events::GroupInfo>().size(), 1u);
  EXPECT_EQ(ostrel::test::Must(lids_->GetPNForLID({}, Lid("555"))), Phone("200"));

  fail_dispatch_ = false;
  Handle(change);
  EXPECT_EQ(Acks(), 1u);
}

TEST_F(NotificationsTest, PreKeyCountBelowFiveStartsAnUpload) {
  for (const auto& [value, uploads] : {std::pair{"5", 0}, {"4", 1}}) {
    Handle(Notification("encrypt", {{"from", kServerJID}},
                        Kids({MakeNode("count", {{"value", std::string(value)}})})));
    EXPECT_EQ(uploads_, uploads) << value;
  }
}

TEST_F(NotificationsTest, IdentityChangeDropsEveryStoredDeviceOfTheAddress) {
  const JID lid_device = Lid("555", 3);
  const JID phone_device = Phone("555", 3);
  const std::shared_ptr<SessionStore> sessions = device_->Sessions();
  for (const JID& jid : {lid_device, phone_device}) {
    ostrel::test::Must(sessions->PutSession({}, jid.SignalAddress(), ToBytes("s")));
  }
  Handle(Notification("encrypt", {{"from", Lid("555")}, {"t", std::string("9")}},
                      Kids({MakeNode("identity")})));
  EXPECT_FALSE(ostrel::test::Must(sessions->HasSession({}, lid_device.SignalAddress())))
      << "a LID's sessions are named by its Signal address";
  EXPECT_TRUE(ostrel::test::Must(sessions->HasSession({}, phone_device.SignalAddress())));
  const auto changes = Events<events::IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].jid, Lid("555"));
  EXPECT_EQ(changes[0].timestamp, Time::FromUnix(9));
}

TEST_F(NotificationsTest, AppStateSyncStopsOnlyWhenTheConnectionIsGone) {
  const auto collections = [](std::initializer_list<const char*> names) {
    std::vector<Node> nodes;
    for (const char* name : names) {
      nodes.push_back(
          MakeNode("collection", {{"name", std::string(name)}, {"version", std::string("3")}}));
    }
    return nodes;
  };
  Handle(Notification("server_sync", {}, collections({"broken", "regular", "critical_block"})));
  EXPECT_EQ(fetched_, (std::vector<std::string>{"broken", "regular", "critical_block"}));
  fetched_.clear();
  Handle(Notification("server_sync", {}, collections({"dropped", "regular"})));
  EXPECT_EQ(fetched_, std::vector<std::string>{"dropped"});
}

TEST_F(NotificationsTest, DeviceListChangesFollowTheAnnouncedHash) {
  const JID user = Phone("200");
  const std::vector<JID> before{Phone("200")};
  const std::vector<JID> after{Phone("200"), Phone("200", 4)};

  // Not cached: only the identity pair is kept.
  Handle(Notification("devices", {{"from", user}, {"lid", Lid("555")}},
                      Kids({MakeNode("add", {{"device_hash", ParticipantListHashV2(after)}},
                                     Kids({MakeNode("device", {{"jid", Phone("200", 4)}})}))})));
  EXPECT_FALSE(devices_.Get(user));
  EXPECT_EQ(ostrel::test::Must(lids_->GetPNForLID({}, Lid("555"))), user);

  devices_.Put(user, {.devices = before, .dhash = "old"});
  Handle(Notification("devices", {{"from", user}},
                      Kids({MakeNode("add", {{"device_hash", ParticipantListHashV2(after)}},
                                     Kids({MakeNode("device", {{"jid", Phone("200", 4)}})}))})));
  ASSERT_TRUE(devices_.Get(user));
  EXPECT_EQ(devices_.Get(user)->devices, after);
  EXPECT_EQ(devices_.Get(user)->dhash, "old");

  Handle(Notification("devices", {{"from", user}},
                      Kids({MakeNode("remove", {{"device_hash", std::string("2:wrong")}},
                                     Kids({MakeNode("device", {{"jid", Phone("200", 4)}})}))})));
  EXPECT_FALSE(devices_.Get(user)) << "a mismatch drops the entry";
}

TEST_F(NotificationsTest, OwnDeviceListTakesTheAnnouncedHash) {
  const JID own = own_.ToNonAD();
  devices_.Put(own, {.devices = {own}, .dhash = "old"});
  const std::vector<JID> listed{own, Phone("100", 7)};
  Handle(Notification(
      "account_sync", {{"t", std::string("7")}},
      Kids({MakeNode("devices", {{"dhash", ParticipantListHashV2(listed)}},
                     Kids({MakeNode("device", {{"jid", own}}),
                           MakeNode("device", {{"jid", Phone("100", 7)}}), MakeNode("device")})),
            MakeNode("picture"),
            MakeNode(
                "blocklist", {{"dhash", std::string("h")}},
                Kids({MakeNode("item", {{"jid", Phone("300")}, {"action", std::string("block")}}),
                      MakeNode("item", {{"action", std::string("block")}})}))})));
  ASSERT_TRUE(devices_.Get(own));
  EXPECT_EQ(devices_.Get(own)->devices, listed);
  EXPECT_EQ(devices_.Get(own)->dhash, ParticipantListHashV2(listed));
  const auto pictures = Events<events::Picture>();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].jid, own);
  EXPECT_EQ(pictures[0].timestamp, Time::FromUnix(7));
  const auto blocklists = Events<events::Blocklist>();
  ASSERT_EQ(blocklists.size(), 1u);
  ASSERT_EQ(blocklists[0].changes.size(), 1u) << "a change without jid is skipped";
  EXPECT_EQ(blocklists[0].changes[0].jid, Phone("300"));
}

TEST_F(NotificationsTest, PictureChanges) {
  Handle(Notification("picture", {{"t", std::string("8")}},
                      Kids({MakeNode("set", {{"jid", Phone("200")}, {"id", std::string("p1")}}),
                            MakeNode("delete", {{"jid", Phone("300")}, {"author", Phone("400")}}),
                            MakeNode("set", {{"id", std::string("p2")}}),
                            MakeNode("request", {{"jid", Phone("500")}})})));
  const auto got = Events<events::Picture>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].picture_id, "p1");
  EXPECT_FALSE(got[0].remove);
  EXPECT_TRUE(got[1].remove);
  EXPECT_EQ(got[1].author, Phone("400"));
  EXPECT_EQ(got[1].timestamp, Time::FromUnix(8));
}

TEST_F(NotificationsTest, PrivacyTokensAreStoredUnderTheSendersLid) {
  const auto token = [](std::string bytes, std::optional<std::string> t) {
    AttrMap attrs{{"type", std::string("trusted_contact")}};
    if (t) attrs.emplace("t", *t);
    return MakeNode("token", std::move(attrs), ToBytes(bytes));
  };
  Handle(Notification(
      "privacy_token", {{"from", Phone("200")}, {"sender_lid", Lid("555", 2)}},
      Kids({MakeNode(
          "tokens", {},
          Kids({token("a", "10"), MakeNode("token", {{"type", std::string("other")}}, ToBytes("x")),
                MakeNode("token", {{"type", std::string("trusted_contact")}})}))})));
  const auto stored = ostrel::test::Must(device_->PrivacyTokens()->GetPrivacyToken({}, Lid("555")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user, Lid("555"));
  EXPECT_EQ(stored->token, ToBytes("a"));
  EXPECT_TRUE(
      log_.Contains("Received privacy token from 555@lid (ts: 1970-01-01 00:00:10 +0000 UTC)"))
      << log_.Text();

  // Without a LID the token goes under the sender; a missing time is the zero time.
  Handle(Notification("privacy_token", {{"from", Phone("300", 5)}},
                      Kids({MakeNode("tokens", {}, Kids({token("b", std::nullopt)}))})));
  const auto plain =
      ostrel::test::Must(device_->PrivacyTokens()->GetPrivacyToken({}, Phone("300")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->timestamp, Time{});

  // Logged out: nothing is stored.
  device_->SetIdentity({});
  Handle(Notification("privacy_token", {{"from", Phone("600")}},
                      Kids({MakeNode("tokens", {}, Kids({token("c", "1")}))})));
  device_->SetIdentity({.id = own_, .lid = own_lid_});
  EXPECT_FALSE(ostrel::test::Must(device_->PrivacyTokens()->GetPrivacyToken({}, Phone("600"))));
}

TEST_F(NotificationsTest, MexUpdatesAndStatusTexts) {
  const auto update = [](std::string json) { return MakeNode("update", {}, ToBytes(json)); };
  Handle(Notification(
      "mex", {},
      Kids(
          {update("not json"),
           update(R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"1@newsletter"},)"
                  R"("xwa2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"X"}}})"),
           update(
               R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"2@newsletter","role":"SUBSCRIBER"}}})"),
           update(
               R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":"3@newsletter","mute":"ON"}}})"),
           // A bad leave beside a join does not stop it; a leave that is no object is no leave,
           // nor does the mute change after it count.
           update(R"({"data":{"xwa2_notify_newsletter_on_join":{"id":"4@newsletter"},)"
                  R"("xwa2_notify_newsletter_on_leave":7}})"),
           update(R"({"data":{"xwa2_notify_newsletter_on_leave":"5@newsletter",)"
                  R"("xwa2_notify_newsletter_on_mute_change":{"id":"5@newsletter","mute":"ON"}}})"),
           update("[1]"), MakeNode("update")})));
  EXPECT_EQ(joins_, 2);
  EXPECT_TRUE(log_.Contains("Failed to unmarshal JSON in mex event: the update is not an object"))
      << log_.Text();
  EXPECT_TRUE(
      log_.Contains("Failed to unmarshal JSON in mex event: "
                    "xwa2_notify_newsletter_on_leave is not an object"))
      << log_.Text();
  const auto leaves = Events<events::NewsletterLeave>();
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].id, J("2@newsletter"));
  EXPECT_EQ(leaves[0].role, "subscriber");
  const auto mutes = Events<events::NewsletterMuteChange>();
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].mute, "on");

  Handle(Notification("status", {{"from", Phone("200")}, {"t", std::string("3")}},
                      Kids({MakeNode("set", {}, Bytes{})})));
  Handle(Notification("status", {{"from", Phone("200")}}, Kids({MakeNode("set")})));
  const auto abouts = Events<events::UserAbout>();
  ASSERT_EQ(abouts.size(), 1u);
  EXPECT_EQ(abouts[0].status, "");
  EXPECT_EQ(abouts[0].timestamp, Time::FromUnix(3));
}

}  // namespace
}  // namespace ostrel::tamsel::test
