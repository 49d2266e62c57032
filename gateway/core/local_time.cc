#include "gateway/core/local_time.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace ostrel::gateway {
namespace {

// `utc` is the instant's UTC text with its "Z"; the local one shifts its wall clock by the
// zone's offset then and names that offset.
template <typename Format>
std::string Local(Time time, Format format) {
  const auto seconds = static_cast<std::time_t>(time.Unix());
  std::tm local{};
  if (static_cast<std::int64_t>(seconds) != time.Unix() ||
      ::localtime_r(&seconds, &local) == nullptr || local.tm_gmtoff == 0) {
    return format(time);
  }
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  const std::string wall = format(Time::FromUnix(time.Unix() + offset, time.Nanosecond()));
  return fmt::format("{}{}{:02}:{:02}", std::string_view(wall).substr(0, wall.size() - 1),
                     offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string LocalRfc3339(Time time) {
  return Local(time, [](Time t) { return t.Rfc3339(); });
}

std::string LocalRfc3339Nano(Time time) {
  return Local(time, [](Time t) { return t.Rfc3339Nano(); });
}

}  // namespace ostrel::gateway
