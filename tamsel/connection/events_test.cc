#include "tamsel/connection/events.h"

#include <gtest/gtest.h>

namespace ostrel::tamsel {
namespace {

TEST(EventsTest, ReasonTexts) {
  EXPECT_EQ(ConnectFailureReason{401}.String(), "401: logged out from another device");
  EXPECT_EQ(ConnectFailureReason{415}.String(), "415: unknown error");
  EXPECT_TRUE(ConnectFailureReason{401}.IsLoggedOut());
  EXPECT_FALSE(ConnectFailureReason{402}.IsLoggedOut());
  EXPECT_EQ(TempBanReason{105}.String(),
            "105: you may have violated the terms of service (unknown error)");
  const events::TemporaryBan ban{.code = {103}, .expire = 1h};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 103: you created too many groups with people who "
            "don't have you in their address books. The ban expires in 1h0m0s");
  EXPECT_EQ(events::TemporaryBan{.code = {101}}.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't "
            "have you in their address books");
}

TEST(EventsTest, PermanentDisconnectDescriptions) {
  EXPECT_EQ(PermanentDisconnectDescription(events::LoggedOut{.reason = {403}}),
            "403: primary device was logged out");
  EXPECT_EQ(PermanentDisconnectDescription(events::StreamReplaced{}), "stream replaced");
  EXPECT_EQ(PermanentDisconnectDescription(events::ConnectFailure{.reason = {409}}),
            "connect failure: 409: client user agent was rejected");
  EXPECT_EQ(PermanentDisconnectDescription(events::Connected{}), std::nullopt);
  EXPECT_EQ(EventName(events::KeepAliveTimeout{}), "KeepAliveTimeout");
}

}  // namespace
}  // namespace ostrel::tamsel
