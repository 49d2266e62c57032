/*
 * Formats one instant under three values of TZ and checks the text, the JSON form and the way
 * back.
 */
#include "gateway/core/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/support/assertions.h"
#include "testing/support/must.h"

namespace ostrel::gateway {
namespace {

// The same instant in the zone the gateway runs in, whichever side of UTC it lies, and read back
// as that instant.
TEST(LocalTimeTest, GivesTheLocalWallClockWithItsOffset) {
  const char* const saved = std::getenv("TZ");
  // A copy, because setenv may invalidate the text that getenv pointed to.
  const std::string previous = saved != nullptr ? saved : "";
  const Time instant = Time::FromUnix(1'741'064'767, 89'000'000);  // 2025-03-04T05:06:07.089Z
  // POSIX zone texts count the offset westward, so their sign is the reverse of RFC 3339's:
  // "CET-1" is +01:00, and "NST+3:30" turns 05:06:07 into 01:36:07-03:30.
  const struct {
    const char* zone;
    const char* seconds;
    const char* nanos;
  } zones[] = {
      {"UTC0", "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.089Z"},
      {"CET-1", "2025-03-04T06:06:07+01:00", "2025-03-04T06:06:07.089+01:00"},
      {"NST+3:30", "2025-03-04T01:36:07-03:30", "2025-03-04T01:36:07.089-03:30"},
  };
  for (const auto& each : zones) {
    ::setenv("TZ", each.zone, 1);
    ::tzset();
    EXPECT_EQ(LocalRfc3339(instant), each.seconds) << each.zone;
    EXPECT_EQ(LocalRfc3339Nano(instant), each.nanos) << each.zone;
    EXPECT_EQ(test::Must(json::Encode(LocalTime{instant})), fmt::format("\"{}\"", each.nanos));
    // Times compare as instants, so the text with an offset must decode to the UTC value it began
    // as.
    EXPECT_EQ(test::Must(json::Decode<LocalTime>(fmt::format("\"{}\"", each.nanos))).time, instant)
        << each.zone;
  }
  if (saved != nullptr) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace ostrel::gateway
