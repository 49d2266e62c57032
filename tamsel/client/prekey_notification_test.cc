// The service's word that the device's one-time pre-keys run low, through the client: it asks how
// many are left and uploads more, while a notification it cannot read changes nothing.

#include <gtest/gtest.h>

#include "tamsel/client/linked_account.h"
#include "tamsel/connection/prekeys.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Eventually;

Node CountNotification(std::string id, std::optional<std::int64_t> left) {
  AttrMap count;
  if (left) count.emplace("value", *left);
  return MakeNode("notification",
                  {{"from", kServerJID}, {"id", std::move(id)}, {"type", std::string("encrypt")}},
                  std::vector<Node>{MakeNode("count", std::move(count))});
}

std::vector<Node> Uploads(sandbox::Session& session) {
  std::vector<Node> uploads;
  for (const Node& node : session.Received()) {
    AttrUtility attrs = AttrGetter(node);
    if (node.tag == "iq" && attrs.OptionalString("xmlns") == "encrypt" &&
        attrs.OptionalString("type") == "set") {
      uploads.push_back(node);
    }
  }
  return uploads;
}

bool Acknowledged(sandbox::Session& session, std::string_view id) {
  for (const Node& node : session.Received()) {
    if (node.tag == "ack" && AttrGetter(node).OptionalString("id") == id) return true;
  }
  return false;
}

TEST(PreKeyNotificationTest, ALowCountStartsAnUpload) {
  client_test::LinkedAccount account;
  sandbox::Session& session = account.session();
  ASSERT_EQ(Uploads(session).size(), 1u) << "the upload at login";
  EXPECT_EQ(account.sandbox().server_prekey_count(), static_cast<int>(kInitialPreKeyCount));

  // Without a count it is only acknowledged.
  ASSERT_TRUE(session.Send(CountNotification("N1", std::nullopt)));
  ASSERT_TRUE(Eventually([&] { return Acknowledged(session, "N1"); }));

  account.sandbox().set_server_prekey_count(3);
  ASSERT_TRUE(session.Send(CountNotification("N2", 3)));
  ASSERT_TRUE(Eventually([&] { return Uploads(session).size() == 2; }));
  EXPECT_TRUE(Acknowledged(session, "N2"));
  EXPECT_EQ(Uploads(session).back().GetChildByTag({"list"}).GetChildrenByTag("key").size(),
            kPreKeyUploadCount);
  EXPECT_TRUE(Eventually([&] {
    return account.sandbox().server_prekey_count() == 3 + static_cast<int>(kPreKeyUploadCount);
  }));
  EXPECT_EQ(Uploads(session).size(), 2u) << "the unreadable notification started none";
}

}  // namespace
}  // namespace ostrel::tamsel
