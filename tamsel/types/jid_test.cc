#include "tamsel/types/jid.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

TEST(JIDTest, TextFormRoundTrips) {
  const struct {
    std::string_view text;
    JID jid;
  } cases[] = {
      {"", {}},
      {"s.whatsapp.net", {.server = "s.whatsapp.net"}},
      {"123@s.whatsapp.net", {.user = "123", .server = "s.whatsapp.net"}},
      {"123:4@s.whatsapp.net", {.user = "123", .device = 4, .server = "s.whatsapp.net"}},
      {"123.1:0@lid", {.user = "123", .raw_agent = 1, .server = "lid"}},
      {"123.1:7@lid", {.user = "123", .raw_agent = 1, .device = 7, .server = "lid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<JID> parsed = ParseJID(c.text);
    ASSERT_OK(parsed);
    EXPECT_EQ(*parsed, c.jid);
    EXPECT_EQ(c.jid.String(), c.text);
  }
}

TEST(JIDTest, MalformedTextIsAnError) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"123:x@s.whatsapp.net", "failed to parse device from JID: parsing \"x\": invalid syntax"},
      {"123:70000@s.whatsapp.net",
       "failed to parse device from JID: parsing \"70000\": value out of range"},
      {"123:@s.whatsapp.net", "failed to parse device from JID: parsing \"\": invalid syntax"},
      {"1:2:3@s.whatsapp.net", "unexpected number of colons in JID"},
      {"1.2.3@lid", "unexpected number of dots in JID"},
      {"1.300@lid", "failed to parse agent from JID: parsing \"300\": value out of range"},
      {"123@", "malformed JID \"123@\""},
      {"a@b@c", "malformed JID \"a@b@c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<JID> parsed = ParseJID(c.text);
    EXPECT_TRUE(test::FailsWith(parsed, kErrInvalidJID));
    EXPECT_EQ(test::ErrorText(parsed), c.error);
  }
}

TEST(JIDTest, SignalAddressTakesTheAgentFromTheServer) {
  EXPECT_EQ(NewJID("5", kLidServer).SignalAddressUser(), "5_1");
  EXPECT_EQ(NewJID("5", kHostedServer).SignalAddressUser(), "5_128");
  EXPECT_EQ(NewJID("5", kHostedLidServer).SignalAddressUser(), "5_129");
  JID user{.user = "5", .raw_agent = 3, .device = 2, .server = std::string(kUserServer)};
  EXPECT_EQ(user.SignalAddress(), "5:2");
  user.server = "msgr";
  EXPECT_EQ(user.SignalAddress(), "5_3:2");
  EXPECT_EQ(user.ToNonAD().String(), "5@msgr");
}

}  // namespace
}  // namespace ostrel::tamsel

#include "tamsel/types/participant_hash.h"

namespace ostrel::tamsel {
namespace {

TEST(ParticipantListHashTest, HashesTheSortedDeviceTexts) {
  EXPECT_EQ(ParticipantListHashV2({}), "2:47DEQpj8");
  const JID first{.user = "222", .device = 3, .server = "lid"};
  const JID second{.user = "111", .server = "lid"};
  EXPECT_EQ(ParticipantListHashV2({first, second}), "2:Tkyn4BNB");
  EXPECT_EQ(ParticipantListHashV2({second, first}), "2:Tkyn4BNB");
}

}  // namespace
}  // namespace ostrel::tamsel
