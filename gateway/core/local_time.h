#pragma once

// Instants as the gateway writes them where its local time zone is asked for: RFC 3339 with the
// offset that the zone had at that instant ("2025-03-04T06:06:07+01:00"), and "Z" where the zone
// is UTC or the system cannot tell. A reader gets the same instant as from the UTC form.

#include <string>

#include "base/json/fields.h"
#include "base/time.h"

namespace ostrel::gateway {

// Whole seconds.
std::string LocalRfc3339(Time time);
// With the fraction, less its trailing zeros.
std::string LocalRfc3339Nano(Time time);

// A time field that JSON carries in the local form; it reads any RFC 3339 text.
struct LocalTime {
  Time time;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

}  // namespace ostrel::gateway

namespace ostrel::json {

template <>
struct Codec<gateway::LocalTime> {
  static constexpr TypeInfo kType = Codec<Time>::kType;
  static void Write(Writer& writer, const gateway::LocalTime& value) {
    writer.String(gateway::LocalRfc3339Nano(value.time));
  }
  static Result<void> Read(const Value& value, gateway::LocalTime& out) {
    return Codec<Time>::Read(value, out.time);
  }
  static bool IsEmpty(const gateway::LocalTime& value) { return value.time.IsZero(); }
};

}  // namespace ostrel::json
