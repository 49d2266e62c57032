#include "base/time.h"

#include <limits>

#include "testing/support/assertions.h"

namespace ostrel {
namespace {

TEST(TimeTest, ReadsAndWritesRfc3339) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-04T05:06:07.089Z", "2025-03-04T05:06:07.089Z"},
      {"2025-03-04T05:06:07.0000000019Z", "2025-03-04T05:06:07.000000001Z"},
      {"2024-02-29T23:30:00-03:00", "2024-03-01T02:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [text, written] : cases) {
    ASSERT_OK_AND_ASSIGN(const Time time, Time::ParseRfc3339(text));
    EXPECT_EQ(time.Rfc3339Nano(), written);
  }
  for (const char* text :
       {"", "2025-02-29T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T05:06:07",
        "2025-03-04T05:06:07.Z", "2025-03-04 05:06:07Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(text)) << text;
  }
}

TEST(TimeTest, Saturates) {
  using Limits = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(Time::FromUnix(Limits::max(), Limits::max()).Rfc3339Nano(), "9999-12-31T23:59:59Z");
  EXPECT_TRUE(Time::FromUnixMillis(Limits::min()).IsZero());
  EXPECT_EQ(Time::Max() + Duration::max(), Time::Max());
  EXPECT_EQ(Time::Max() - Time(), Duration::max());
  EXPECT_EQ(SaturatedSeconds(Limits::min()), Duration::min());
  EXPECT_EQ(Time::FromUnixMillis(-1).UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnixMillis(2100) - Time::FromUnixMillis(900), 1200ms);
}

TEST(TimeTest, FormatsDurations) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"}, {842500ns, "842.5µs"}, {-1500ms, "-1.5s"}, {2min, "2m0s"}, {1h + 1s, "1h0m1s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(FormatDuration(duration), text);
}

}  // namespace
}  // namespace ostrel
