#include "tamsel/account/user_devices.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "tamsel/types/participant_hash.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }
std::string S(std::string_view text) { return std::string(text); }

Node Device(std::string id, bool hosted = false) {
  AttrMap attrs{{"id", std::move(id)}};
  if (hosted) attrs.emplace("is_hosted", S("true"));
  return MakeNode("device", std::move(attrs));
}

Node UserAnswer(const JID& jid, std::vector<Node> devices) {
  return MakeNode(
      "user", {{"jid", jid}},
      std::vector<Node>{MakeNode(
          "devices", {}, std::vector<Node>{MakeNode("device-list", {}, std::move(devices))})});
}

// Answers every user sync with the devices listed per user, and records the queries.
struct FakeService {
  QuerySender Sender() {
    return {.send_iq = [this](const Context&, InfoQuery query) -> Result<Node> {
              queries.push_back(query);
              if (fail) return Fail(kErrNotConnected);
              std::vector<Node> users;
              const Node& usync = std::get<std::vector<Node>>(query.content).at(0);
              for (const Node& user : usync.GetChildByTag({"list"}).GetChildren()) {
                const JID jid = std::get<JID>(user.attrs.at("jid"));
                users.push_back(UserAnswer(jid, devices[jid]));
              }
              return MakeNode(
                  "iq", {},
                  std::vector<Node>{MakeNode(
                      "usync", {}, std::vector<Node>{MakeNode("list", {}, std::move(users))})});
            },
            .generate_request_id = [] { return S("sid-1"); }};
  }
  std::map<JID, std::vector<Node>> devices;
  std::vector<InfoQuery> queries;
  bool fail = false;
};

TEST(UserDevicesTest, AsksOnceForUncachedUsersAndThenServesTheCache) {
  FakeService service;
  service.devices[J("5@lid")] = {Device("0"), Device("3"), Device("5", true)};
  service.devices[J("9@s.whatsapp.net")] = {Device("0"), Device("7", true), Device("x")};
  service.devices[J("8@s.whatsapp.net")] = {};
  UserDevices devices(service.Sender());

  auto first = devices.GetUserDevices(
      {}, {J("5:2@lid"), J("9@s.whatsapp.net"), J("8@s.whatsapp.net"), J("1@bot")});
  ASSERT_OK(first);
  EXPECT_EQ(*first, (std::vector<JID>{J("1@bot"), J("5@lid"), J("5:3@lid"), J("5:5@hosted.lid"),
                                      J("9@s.whatsapp.net"), J("9:7@hosted")}));
  ASSERT_EQ(service.queries.size(), 1u);
  EXPECT_EQ(service.queries[0].xmlns, "usync");
  const Node& usync = std::get<std::vector<Node>>(service.queries[0].content).at(0);
  EXPECT_EQ(
      usync.XMLString(),
      MakeNode(
          "usync",
          {{"sid", S("sid-1")},
           {"mode", S("query")},
           {"last", S("true")},
           {"index", S("0")},
           {"context", S("message")}},
          std::vector<Node>{
              MakeNode("query", {}, std::vector<Node>{MakeNode("devices", {{"version", S("2")}})}),
              MakeNode("list", {},
                       std::vector<Node>{MakeNode("user", {{"jid", J("5@lid")}}),
                                         MakeNode("user", {{"jid", J("9@s.whatsapp.net")}}),
                                         MakeNode("user", {{"jid", J("8@s.whatsapp.net")}})})})
          .XMLString());
  EXPECT_EQ(devices.Get(J("9@s.whatsapp.net"))->dhash,
            ParticipantListHashV2({J("9@s.whatsapp.net"), J("9:7@hosted")}));

  // Cached users are served without a query, even while disconnected; an empty entry is asked
  // for again, and then the whole lookup fails.
  service.fail = true;
  auto cached = devices.GetUserDevices({}, {J("9@s.whatsapp.net"), J("5@lid")});
  ASSERT_OK(cached);
  EXPECT_EQ(cached->size(), 5u);
  EXPECT_EQ(service.queries.size(), 1u);
  auto failed = devices.GetUserDevices({}, {J("5@lid"), J("8@s.whatsapp.net")});
  EXPECT_TRUE(test::FailsWith(failed, kErrNotConnected));
  EXPECT_TRUE(failed.error().text().starts_with("failed to send usync query: "));

  devices.Forget(J("5@lid"));
  EXPECT_FALSE(devices.Get(J("5@lid")).has_value());
}

TEST(UserDevicesTest, RefusesUsersOnOtherServersBeforeSending) {
  FakeService service;
  UserDevices devices(service.Sender());
  EXPECT_EQ(test::ErrorText(devices.GetUserDevices({}, {J("5@lid"), J("1-2@g.us")})),
            "unknown user server 'g.us'");
  EXPECT_TRUE(service.queries.empty());
  ASSERT_OK(devices.GetUserDevices({}, {}));
  EXPECT_TRUE(service.queries.empty());
}

TEST(UsyncTest, LegacyUsersGoByContactAndAnAnswerWithoutListFails) {
  std::optional<Node> sent;
  const QuerySender sender{.send_iq = [&](const Context&, InfoQuery query) -> Result<Node> {
                             sent = std::get<std::vector<Node>>(query.content).at(0);
                             return MakeNode("iq");
                           },
                           .generate_request_id = [] { return S("sid-2"); }};
  EXPECT_EQ(test::ErrorText(Usync({}, sender, {J("1:4@c.us")}, "query", "interactive", {})),
            "missing <list> element in response to usync query");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(
      sent->GetChildByTag({"list", "user"}).XMLString(),
      MakeNode("user", {}, std::vector<Node>{MakeNode("contact", {}, S("1@c.us"))}).XMLString());
}

}  // namespace
}  // namespace ostrel::tamsel
