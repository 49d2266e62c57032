/*
 * Checks the order in which a contact's names are tried, down to the empty result when none is
 * set.
 */
#include "gateway/channel/port.h"

#include <gtest/gtest.h>

namespace ostrel::gateway {
namespace {

TEST(IndividualContactInfoTest, PrefersThePushNameThenTheFullNameThenTheBusinessName) {
  EXPECT_EQ((IndividualContactInfo{.first_name = "Ada"}).DisplayName(), "Ada");
  // Both names are set here, so the order decides, not mere presence.
  EXPECT_EQ((IndividualContactInfo{.full_name = "Ada L", .push_name = "ada"}).DisplayName(), "ada");
  EXPECT_EQ((IndividualContactInfo{.first_name = "A", .business_name = "Ada Ltd"}).DisplayName(),
            "Ada Ltd");
  EXPECT_EQ(IndividualContactInfo{}.DisplayName(), "");
}

}  // namespace
}  // namespace ostrel::gateway
