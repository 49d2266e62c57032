#include "base/time.h"

#include <algorithm>

#include "base/text.h"

namespace ostrel {
namespace {

namespace chrono = std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

Duration Saturated(std::int64_t count, Duration unit) {
  std::int64_t nanos = 0;
  if (!__builtin_mul_overflow(count, unit.count(), &nanos)) return Duration(nanos);
  return count < 0 ? Duration::min() : Duration::max();
}

// ".25" for (250, 3); empty when the fraction is zero.
std::string Fraction(std::uint64_t fraction, int digits) {
  if (fraction == 0) return "";
  std::string text = fmt::format(".{:0{}}", fraction, digits);
  text.erase(text.find_last_not_of('0') + 1);
  return text;
}

std::string DateAndTime(std::int64_t unix_seconds) {
  const chrono::sys_seconds instant{chrono::seconds(unix_seconds)};
  const auto day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss clock(instant - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Whether `text` has the shape of `pattern`, in which '0' stands for any digit.
bool HasShape(std::string_view text, std::string_view pattern) {
  return std::ranges::equal(
      text, pattern, [](char c, char wanted) { return wanted == '0' ? IsDigit(c) : c == wanted; });
}

int NumberAt(std::string_view text, std::size_t start, std::size_t length) {
  return ParseInt<int>(text.substr(start, length)).value_or(0);
}

// Takes a leading ".123" off `rest` and gives it in nanoseconds.
std::int64_t TakeFraction(std::string_view& rest) {
  if (rest.size() < 2 || rest[0] != '.' || !IsDigit(rest[1])) return 0;
  rest.remove_prefix(1);
  std::int64_t nanos = 0;
  for (std::int64_t weight = kNanosPerSecond / 10; !rest.empty() && IsDigit(rest[0]);
       weight /= 10) {
    nanos += (rest[0] - '0') * weight;
    rest.remove_prefix(1);
  }
  return nanos;
}

std::optional<chrono::minutes> ParseOffset(std::string_view text) {
  if (text == "Z") return 0min;
  if (!HasShape(text, "+00:00") && !HasShape(text, "-00:00")) return std::nullopt;
  const chrono::hours hours(NumberAt(text, 1, 2));
  const chrono::minutes minutes(NumberAt(text, 4, 2));
  if (hours > 23h || minutes > 59min) return std::nullopt;
  return text[0] == '-' ? -(hours + minutes) : hours + minutes;
}

class WallClock final : public Clock {
 public:
  Time Now() const override {
    return Time::FromUnix(0, Duration(chrono::system_clock::now().time_since_epoch()).count());
  }
};

}  // namespace

Duration SaturatedSeconds(std::int64_t seconds) { return Saturated(seconds, 1s); }

Duration SaturatedMillis(std::int64_t millis) { return Saturated(millis, 1ms); }

std::string FormatDuration(Duration duration) {
  if (duration == 0s) return "0s";
  const bool negative = duration < 0s;
  const auto count = static_cast<std::uint64_t>(duration.count());
  const std::uint64_t nanos = negative ? 0 - count : count;
  std::string text = negative ? "-" : "";

  if (nanos < 1'000) return text + fmt::format("{}ns", nanos);
  if (nanos < 1'000'000)
    return text + fmt::format("{}{}µs", nanos / 1'000, Fraction(nanos % 1'000, 3));
  if (nanos < kNanosPerSecond) {
    return text + fmt::format("{}{}ms", nanos / 1'000'000, Fraction(nanos % 1'000'000, 6));
  }

  const std::uint64_t seconds = nanos / kNanosPerSecond;
  if (seconds >= 3600) text += fmt::format("{}h", seconds / 3600);
  if (seconds >= 60) text += fmt::format("{}m", seconds / 60 % 60);
  return text + fmt::format("{}{}s", seconds % 60, Fraction(nanos % kNanosPerSecond, 9));
}

Time Time::Max() { return FromUnix(kMaxSeconds); }

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos) {
  // Far enough outside the range that the carry can neither overflow nor bring it back in.
  seconds = std::clamp(seconds, 2 * kMinSeconds, 2 * kMaxSeconds) + nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }

  Time time;
  time.seconds_ = std::clamp(seconds, kMinSeconds, kMaxSeconds);
  if (time.seconds_ == seconds) time.nanos_ = static_cast<std::int32_t>(nanos);
  return time;
}

Time Time::FromUnixMillis(std::int64_t millis) {
  return FromUnix(millis / 1000, millis % 1000 * 1'000'000);
}

Result<Time> Time::ParseRfc3339(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00";
  const auto invalid = [&] { return Fail("invalid RFC 3339 time {}", Quote(text)); };
  if (!HasShape(text.substr(0, kShape.size()), kShape)) return invalid();

  const auto date =
      chrono::year(NumberAt(text, 0, 4)) / NumberAt(text, 5, 2) / NumberAt(text, 8, 2);
  const chrono::hours hours(NumberAt(text, 11, 2));
  const chrono::minutes minutes(NumberAt(text, 14, 2));
  const chrono::seconds seconds(NumberAt(text, 17, 2));
  std::string_view rest = text.substr(kShape.size());
  const std::int64_t nanos = TakeFraction(rest);
  const auto offset = ParseOffset(rest);
  if (!date.ok() || hours > 23h || minutes > 59min || seconds > 59s || !offset) return invalid();

  const chrono::sys_seconds instant = chrono::sys_days(date) + hours + minutes + seconds - *offset;
  return FromUnix(instant.time_since_epoch().count(), nanos);
}

std::string Time::Rfc3339() const { return DateAndTime(seconds_) + "Z"; }

std::string Time::Rfc3339Nano() const { return DateAndTime(seconds_) + Fraction(nanos_, 9) + "Z"; }

std::string Time::Text() const {
  std::string text = DateAndTime(seconds_);
  text[10] = ' ';
  return text + Fraction(nanos_, 9) + " +0000 UTC";
}

Time operator+(Time time, Duration duration) {
  return Time::FromUnix(time.seconds_ + duration / 1s, time.nanos_ + (duration % 1s).count());
}

Time operator-(Time time, Duration duration) {
  return Time::FromUnix(time.seconds_ - duration / 1s, time.nanos_ - (duration % 1s).count());
}

Duration operator-(Time later, Time earlier) {
  const Duration whole = SaturatedSeconds(later.seconds_ - earlier.seconds_);
  if (whole > Duration::max() - 1s || whole < Duration::min() + 1s) return whole;
  return whole + Duration(later.nanos_ - earlier.nanos_);
}

const Clock& SystemClock() {
  static const WallClock clock;
  return clock;
}

}  // namespace ostrel
