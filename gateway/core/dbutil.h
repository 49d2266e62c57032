#pragma once

// The conversions with which every repository writes and reads columns of the shared database:
// times are Unix milliseconds, booleans 0 or 1, and an empty text can be NULL.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace ostrel::gateway::dbutil {

// Rounded down to the whole millisecond, also before 1970.
inline std::int64_t Millis(const Time& time) { return time.UnixMillis(); }
inline Time TimeFromMillis(std::int64_t millis) { return Time::FromUnixMillis(millis); }

inline std::optional<std::int64_t> NullMillis(const std::optional<Time>& time) {
  if (!time) return std::nullopt;
  return Millis(*time);
}
inline std::optional<Time> TimePtrFromMillis(const std::optional<std::int64_t>& millis) {
  if (!millis) return std::nullopt;
  return TimeFromMillis(*millis);
}

// NULL for an empty text.
inline std::optional<std::string> NullStr(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}
// NULL only when absent: a present empty text stays empty.
inline std::optional<std::string> NullStrPtr(const std::optional<std::string>& text) {
  return text;
}

inline std::int64_t BoolToInt(bool value) { return value ? 1 : 0; }
inline bool IntToBool(std::int64_t value) { return value != 0; }

}  // namespace ostrel::gateway::dbutil
