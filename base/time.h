#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

using namespace std::chrono_literals;

using Duration = std::chrono::nanoseconds;

// A number from outside as a duration; beyond some 292 years it saturates.
Duration SaturatedSeconds(std::int64_t seconds);
Duration SaturatedMillis(std::int64_t millis);

// The short unit form: "0s", "842.5µs", "1.5s", "2m0s", "1h0m0s".
std::string FormatDuration(Duration duration);

// An instant in UTC, to the nanosecond, from the year 1 to the year 9999. Whatever would fall
// outside saturates, so any number from a peer makes a valid time.
class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z, which stands for "not set".
  constexpr Time() = default;

  // 9999-12-31T23:59:59Z, which stands for "for ever".
  static Time Max();

  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0);
  static Time FromUnixMillis(std::int64_t millis);
  static Result<Time> ParseRfc3339(std::string_view text);

  bool IsZero() const { return *this == Time(); }
  std::int64_t Unix() const { return seconds_; }
  std::int64_t UnixMillis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
  std::int32_t Nanosecond() const { return nanos_; }

  // "2025-03-04T05:06:07Z".
  std::string Rfc3339() const;
  // With the fraction, less its trailing zeros: "2025-03-04T05:06:07.089Z".
  std::string Rfc3339Nano() const;
  // The plain text form of log lines and messages, in UTC: date, clock time with the fraction
  // less its trailing zeros, zone offset and zone name, "2025-03-04 05:06:07.089 +0000 UTC".
  std::string Text() const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend Time operator+(Time time, Duration duration);
  friend Time operator-(Time time, Duration duration);
  friend Duration operator-(Time later, Time earlier);

 private:
  static constexpr std::int64_t kMinSeconds = -62'135'596'800;
  static constexpr std::int64_t kMaxSeconds = 253'402'300'799;

  std::int64_t seconds_ = kMinSeconds;
  std::int32_t nanos_ = 0;
};

// The source of the wall-clock time, so that tests can move it. Safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

const Clock& SystemClock();

// Measures elapsed time, unaffected by changes of the wall clock.
class Stopwatch {
 public:
  Duration Elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Time> : ostrel::FormatAs<&ostrel::Time::Rfc3339Nano> {};
