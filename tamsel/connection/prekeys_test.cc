#include "tamsel/connection/prekeys.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

Node Bytes3(std::string tag, Bytes content) {
  return MakeNode(std::move(tag), {}, std::move(content));
}

Node SignedKeyNode(std::size_t signature_size = 64) {
  return MakeNode("skey", {},
                  std::vector<Node>{Bytes3("id", {0, 0, 1}), Bytes3("value", Bytes(32, 2)),
                                    Bytes3("signature", Bytes(signature_size, 3))});
}

Node UserNode(bool nested, bool with_one_time) {
  std::vector<Node> keys{Bytes3("identity", Bytes(32, 9))};
  if (with_one_time) {
    keys.push_back(MakeNode(
        "key", {}, std::vector<Node>{Bytes3("id", {0, 1, 0xf4}), Bytes3("value", Bytes(32, 4))}));
  }
  keys.push_back(SignedKeyNode());
  std::vector<Node> children{Bytes3("registration", {0, 0, 0x30, 0x39})};
  if (nested) {
    children.push_back(MakeNode("keys", {}, std::move(keys)));
  } else {
    for (Node& key : keys) children.push_back(std::move(key));
  }
  return MakeNode("user", {}, std::move(children));
}

TEST(PreKeysTest, IdsTravelAsThreeBytes) {
  const PreKey key{.pair = NewKeyPair(), .key_id = 0x0001F4};
  const Node node = PreKeyToNode(key);
  EXPECT_EQ(node.tag, "key");
  EXPECT_EQ(std::get<Bytes>(node.GetChildByTag({"id"}).content), (Bytes{0x00, 0x01, 0xF4}));
  const Result<PreKey> back = NodeToPreKey(node);
  ASSERT_OK(back);
  EXPECT_EQ(back->key_id, 500u);
  EXPECT_EQ(back->pair.pub, key.pair.pub);
  const PreKey signed_key = CreateSignedPreKey(NewKeyPair(), 1);
  EXPECT_EQ(PreKeyToNode(signed_key).tag, "skey");
  EXPECT_TRUE(NodeToPreKey(PreKeyToNode(signed_key))->signature.has_value());
}

TEST(PreKeysTest, BundlesParseWithOrWithoutKeysNode) {
  for (const bool nested : {false, true}) {
    for (const bool with_one_time : {false, true}) {
      SCOPED_TRACE(fmt::format("nested {} one-time {}", nested, with_one_time));
      const Result<PreKeyBundle> bundle = NodeToPreKeyBundle(7, UserNode(nested, with_one_time));
      ASSERT_OK(bundle);
      EXPECT_EQ(bundle->registration_id, 12345u);
      EXPECT_EQ(bundle->device_id, 7);
      EXPECT_EQ(bundle->signed_pre_key_id, 1u);
      EXPECT_EQ(bundle->pre_key_id.has_value(), with_one_time);
      if (with_one_time) {
        EXPECT_EQ(*bundle->pre_key_id, 500u);
      }
    }
  }
}

TEST(PreKeysTest, MalformedBundlesAreErrors) {
  const Node good = UserNode(false, false);
  auto without = [&](std::string_view tag) {
    Node node = good;
    auto& children = std::get<std::vector<Node>>(node.content);
    std::erase_if(children, [&](const Node& child) { return child.tag == tag; });
    return node;
  };
  auto with_short_signature = [&] {
    Node node = without("skey");
    std::get<std::vector<Node>>(node.content).push_back(SignedKeyNode(63));
    return node;
  };
  const struct {
    std::string_view name;
    Node node;
    std::string_view error;
  } cases[] = {
      {"error child",
       MakeNode("user", {}, std::vector<Node>{MakeNode("error", {{"code", std::string("404")}})}),
       "got error getting prekeys: <error code=\"404\"/>"},
      {"no registration", without("registration"), "invalid registration ID in prekey response"},
      {"no identity", without("identity"), "invalid identity key in prekey response"},
      {"no signed key", without("skey"),
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"short signature", with_short_signature(),
       "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes "
       "(63, expected 64)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::ErrorText(NodeToPreKeyBundle(0, c.node)), c.error) << c.name;
  }
  const Node text_id = MakeNode("key", {}, std::vector<Node>{MakeNode("id")});
  EXPECT_EQ(test::ErrorText(NodeToPreKey(text_id)), "prekey ID has unexpected content (none)");
}

}  // namespace
}  // namespace ostrel::tamsel
