#include "tamsel/messaging/receipts.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }
std::string S(std::string_view text) { return std::string(text); }

const OwnAddresses kOwn{.id = J("111:2@s.whatsapp.net")};

TEST(ReceiptTest, ListsAndGroupedReceiptsYieldTheirIds) {
  const Node items =
      MakeNode("receipt", {{"from", J("222@s.whatsapp.net")}, {"id", S("A")}, {"t", S("10")}},
               std::vector<Node>{MakeNode("list", {},
                                          std::vector<Node>{MakeNode("item", {{"id", S("B")}}),
                                                            MakeNode("item", {{"id", S("C")}}),
                                                            MakeNode("item", {{"id", S("D")}})})});
  auto parsed = ParseReceipt(items, kOwn, Logger());
  ASSERT_OK(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->at(0).message_ids, (std::vector<std::string>{"A", "B", "C", "D"}));

  Node two_children = items;
  std::get<std::vector<Node>>(two_children.content).push_back(MakeNode("other"));
  EXPECT_EQ(ParseReceipt(two_children, kOwn, Logger())->at(0).message_ids,
            std::vector<std::string>{"A"});

  const auto participants = [](std::string key) {
    return MakeNode("participants", {{"key", key}},
                    std::vector<Node>{MakeNode("user", {{"jid", J("5@lid")}, {"t", S("1")}}),
                                      MakeNode("user", {{"jid", J("6@lid")}, {"t", S("2")}})});
  };
  auto grouped = ParseReceipt(MakeNode("receipt", {{"from", J("1-2@g.us")}, {"type", S("read")}},
                                       std::vector<Node>{participants("K1"), participants("K2")}),
                              kOwn, Logger());
  ASSERT_OK(grouped);
  ASSERT_EQ(grouped->size(), 4u);
  EXPECT_EQ(grouped->at(2).message_ids, std::vector<std::string>{"K2"});
  EXPECT_EQ(grouped->at(3).source.sender, J("6@lid"));
  EXPECT_EQ(
      test::ErrorText(ParseReceipt(MakeNode("receipt", {{"from", J("1-2@g.us")}}), kOwn, Logger())),
      "missing <participants> element in grouped receipt");
}

TEST(ReceiptTest, AcksCarryTheTypeOfAllButMessages) {
  const AttrMap attrs{{"id", S("X")},
                      {"from", J("222@s.whatsapp.net")},
                      {"type", S("text")},
                      {"participant", J("5@lid")}};
  EXPECT_EQ(BuildAck(MakeNode("message", attrs), nack::kInvalidProtobuf).XMLString(),
            MakeNode("ack", {{"class", S("message")},
                             {"id", S("X")},
                             {"to", J("222@s.whatsapp.net")},
                             {"participant", J("5@lid")},
                             {"error", S("491")}})
                .XMLString());
  EXPECT_EQ(std::get<std::string>(BuildAck(MakeNode("receipt", attrs)).attrs.at("type")), "text");
}

TEST(ReceiptTest, DeliveryReceiptsFollowActivityAndDirection) {
  ReceiptActivity activity;
  MessageInfo info;
  info.id = "M";
  const Node node = MakeNode("message", {{"from", J("222@s.whatsapp.net")}});
  const auto type_of = [&](const MessageInfo& i) {
    const Node receipt = BuildMessageReceipt(i, node, activity.Active());
    const auto found = receipt.attrs.find("type");
    return found == receipt.attrs.end() ? S("") : std::get<std::string>(found->second);
  };
  EXPECT_EQ(type_of(info), "inactive");
  activity.SetForceActive(true);
  activity.OnPresence(false);  // a forced state stays
  EXPECT_EQ(type_of(info), "");
  activity.SetForceActive(false);
  activity.OnPresence(true);
  EXPECT_EQ(type_of(info), "");
  info.source.is_from_me = true;
  EXPECT_EQ(type_of(info), "sender");
  info.type = "peer_msg";
  EXPECT_EQ(type_of(info), "peer_msg");
}

TEST(ReceiptTest, ReadReceipts) {
  const JID group = J("1-2@g.us"), person = J("222@s.whatsapp.net");
  auto read = BuildReadReceipt({"A", "B"}, Time::FromUnix(5), group, J("5:3@lid"), {}, true);
  ASSERT_OK(read);
  EXPECT_EQ(read->XMLString(),
            MakeNode("receipt",
                     {{"id", S("A")},
                      {"type", S("read-self")},
                      {"to", group},
                      {"t", S("5")},
                      {"participant", J("5@lid")}},
                     std::vector<Node>{MakeNode(
                         "list", {}, std::vector<Node>{MakeNode("item", {{"id", S("B")}})})})
                .XMLString());
  auto played = BuildReadReceipt({"A"}, Time::FromUnix(5), person, J("222@s.whatsapp.net"),
                                 receipt_type::kPlayed, true);
  ASSERT_OK(played);
  EXPECT_EQ(std::get<std::string>(played->attrs.at("type")), "played");
  EXPECT_FALSE(played->attrs.contains("participant"));
  EXPECT_EQ(test::ErrorText(BuildReadReceipt({}, Time(), person, {}, {}, false)),
            "no message IDs specified");
}

}  // namespace
}  // namespace ostrel::tamsel
