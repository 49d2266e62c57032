/*
 * Checks path lookups and the printed form of nodes, then the attribute reader. That reader does
 * not stop at a bad attribute: it returns a zero value, records the error and goes on, so a caller
 * can read everything first and ask for the outcome once.
 */
#include "tamsel/binary/node.h"

#include <gtest/gtest.h>

#include "tamsel/binary/attrs.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

TEST(NodeTest, GetChildByTagStopsAtTheLastNodeReached) {
  // Only the first "a" has a "b" below it. A failed second step therefore yields that "a", and a
  // failed first step yields the root itself.
  const Node root = MakeNode(
      "iq", {},
      std::vector<Node>{MakeNode("a", {}, std::vector<Node>{MakeNode("b")}), MakeNode("a")});
  EXPECT_EQ(root.GetChildByTag({"a", "b"}).tag, "b");
  EXPECT_EQ(root.GetChildByTag({"a", "x"}).tag, "a");
  EXPECT_EQ(root.GetChildByTag({"x"}).tag, "iq");
  EXPECT_FALSE(root.GetOptionalChildByTag({"a", "x"}).second);
  EXPECT_TRUE(root.GetOptionalChildByTag({"a", "b"}).second);
  EXPECT_EQ(root.GetChildrenByTag("a").size(), 2u);
}

TEST(NodeTest, XMLStringSortsAttributesAndMasksAuthForLogs) {
  const Node node = MakeNode("media_conn", {{"z", std::string("1")}, {"auth", std::string("sec")}},
                             std::vector<Node>{MakeNode("host", {{"hostname", std::string("h")}})});
  EXPECT_EQ(node.XMLString(),
            "<media_conn auth=\"sec\" z=\"1\">\n  <host hostname=\"h\"/>\n</media_conn>");
  EXPECT_FALSE(node.LogString().contains("sec"));
  // Bytes 0 and 1 are control characters, so the content appears as its size followed by two hex
  // digits per byte.
  EXPECT_EQ(MakeNode("b", {}, Bytes{0, 1}).XMLString(), "<b><!-- 2 bytes -->0001</b>");
}

TEST(AttrUtilityTest, CollectsErrorsAndReadsZeroValues) {
  const Node node = MakeNode("x", {{"n", std::string("42")},
                                   {"bad", std::string("4x")},
                                   {"flag", std::string("T")},
                                   {"jid", kServerJID},
                                   {"t", std::string("1700000000")},
                                   {"huge", std::string("99999999999999")}});
  AttrUtility ag = AttrGetter(node);
  EXPECT_EQ(ag.Int("n"), 42);
  EXPECT_TRUE(ag.OptionalBool("flag"));
  EXPECT_EQ(ag.Jid("jid"), kServerJID);
  EXPECT_EQ(ag.UnixTime("t").Unix(), 1700000000);
  EXPECT_EQ(ag.OptionalUnixTime("absent"), Time());
  // A time too large to represent is clamped to the maximum and is not an error, as the OK check
  // after it confirms.
  EXPECT_EQ(ag.UnixTime("huge"), Time::Max());
  EXPECT_TRUE(ag.OK());
  // From here four reads fail in turn: a malformed number, a missing attribute, text read as a JID
  // and a JID read as text. The error text lists them in the order of the calls, so reordering
  // these lines changes the expected string.
  EXPECT_EQ(ag.Int("bad"), 0);
  EXPECT_EQ(ag.String("missing"), "");
  EXPECT_EQ(ag.Jid("n"), JID());
  EXPECT_EQ(ag.String("jid"), "");
  EXPECT_FALSE(ag.OK());
  EXPECT_EQ(ag.Errors().errors().size(), 4u);
  EXPECT_EQ(test::ErrorText(ag.Error()),
            "[failed to parse int in attribute 'bad': invalid number \"4x\" didn't find required "
            "attribute 'missing' expected attribute 'n' to be JID, but was string expected "
            "attribute 'jid' to be string, but was JID]");
}

}  // namespace
}  // namespace ostrel::tamsel
