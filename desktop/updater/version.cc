/*
 * Parses semantic versions strictly and puts them in order. ParseVersion cuts from the right,
 * first the build metadata and then the pre-release, and reads what is left as three numbers. The
 * comparison relies on parsing having refused leading zeros in numeric identifiers.
 */
#include "desktop/updater/version.h"

#include <algorithm>

#include "base/text.h"

namespace ostrel::desktop {
namespace {

bool IsNumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// `whole` is the full version text and serves only the error message.
Result<std::uint64_t> Number(std::string_view text, std::string_view whole) {
  if (!IsNumeric(text) || (text.size() > 1 && text[0] == '0')) {
    return Fail("\"{}\" is not a semantic version", whole);
  }
  // Digits alone can still be too large for 64 bits, so this can fail after the check above.
  auto value = ParseInt<std::uint64_t>(text);
  if (!value) return Fail("\"{}\" is not a semantic version", whole);
  return *value;
}

bool IsIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::strong_ordering CompareIdentifier(const std::string& a, const std::string& b) {
  const bool a_numeric = IsNumeric(a);
  const bool b_numeric = IsNumeric(b);
  if (a_numeric && b_numeric) {
    // The longer number is the larger one, so "2" comes before "11" and no length can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a <=> b;
  }
  // A numeric identifier ranks below one with letters: alpha.1 comes before alpha.beta.
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto order =
          std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      order != 0) {
    return order;
  }
  if (prerelease.empty() != other.prerelease.empty()) {
    return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < std::min(prerelease.size(), other.prerelease.size()); ++i) {
    if (auto order = CompareIdentifier(prerelease[i], other.prerelease[i]); order != 0) {
      return order;
    }
  }
  // The shared identifiers are equal here, so the shorter list comes first: alpha before alpha.1.
  return prerelease.size() <=> other.prerelease.size();
}

Result<Version> ParseVersion(std::string_view text) {
  std::string_view rest = text.substr(0, text.find('+'));
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view piece : Split(text.substr(plus + 1), '.')) {
      if (!IsIdentifier(piece)) return Fail("\"{}\" is not a semantic version", text);
    }
  }
  Version version;
  // The metadata is already cut off, so the hyphen in 1.0.0+a-b does not start a pre-release.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view piece : Split(rest.substr(dash + 1), '.')) {
      // Build metadata may have leading zeros, a numeric pre-release identifier may not: "01"
      // fails, while "0" and "01a" pass.
      if (!IsIdentifier(piece) || (IsNumeric(piece) && piece.size() > 1 && piece[0] == '0')) {
        return Fail("\"{}\" is not a semantic version", text);
      }
      version.prerelease.emplace_back(piece);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = Split(rest, '.');
  if (core.size() != 3) return Fail("\"{}\" is not a semantic version", text);
  TRY_ASSIGN(version.major, Number(core[0], text));
  TRY_ASSIGN(version.minor, Number(core[1], text));
  TRY_ASSIGN(version.patch, Number(core[2], text));
  return version;
}

}  // namespace ostrel::desktop
