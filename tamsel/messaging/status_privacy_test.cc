#include "tamsel/messaging/status_privacy.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "tamsel/store/noop_store.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }

class Contacts : public NoopStore {
 public:
  Contacts() : NoopStore(Error("not in this test")) {}
  Result<std::map<JID, ContactInfo>> GetAllContacts(const Context&) override {
    return std::map<JID, ContactInfo>{{J("2@s.whatsapp.net"), {.full_name = "Two"}},
                                      {J("3@s.whatsapp.net"), {.full_name = "Three"}},
                                      {J("4@s.whatsapp.net"), {}}};  // no name: not a contact
  }
};

SendInfoQuery Answer(std::vector<Node> lists) {
  return [lists](const Context&, InfoQuery query) -> Result<Node> {
    EXPECT_EQ(query.xmlns, "status");
    return MakeNode("iq", {}, std::vector<Node>{MakeNode("privacy", {}, lists)});
  };
}

Node List(std::string type, std::vector<JID> users, bool is_default = false) {
  std::vector<Node> children;
  children.reserve(users.size());
  for (const JID& user : users) children.push_back(MakeNode("user", {{"jid", user}}));
  AttrMap attrs{{"type", type}};
  if (is_default) attrs.emplace("default", std::string("true"));
  return MakeNode("list", std::move(attrs), std::move(children));
}

TEST(StatusPrivacyTest, StatusGoesToExactlyTheAllowedUsers) {
  Contacts contacts;
  const auto recipients = [&](SendInfoQuery send) {
    return *GetStatusBroadcastRecipients({}, send, contacts);
  };
  EXPECT_EQ(recipients(Answer({List("blacklist", {J("3@s.whatsapp.net")}),
                               List("whitelist", {J("5@s.whatsapp.net")}, true)})),
            (std::vector<JID>{J("5@s.whatsapp.net")}));
  EXPECT_EQ(recipients(Answer({List("blacklist", {J("3@s.whatsapp.net")}, true)})),
            (std::vector<JID>{J("2@s.whatsapp.net")}));
  EXPECT_EQ(
      recipients([](const Context&, InfoQuery) -> Result<Node> { return Fail(kErrIQNotFound); }),
      (std::vector<JID>{J("2@s.whatsapp.net"), J("3@s.whatsapp.net")}));
  EXPECT_FALSE(GetStatusPrivacy({}, Answer({MakeNode("list")})).has_value());
}

}  // namespace
}  // namespace ostrel::tamsel
