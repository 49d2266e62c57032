#pragma once

// Semantic versions ("1.4.0", "2.0.0-beta.2+build.7"), ordered by semantic-version precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::desktop {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped

  // Precedence: a pre-release comes before its release; build metadata plays no part.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

Result<Version> ParseVersion(std::string_view text);

}  // namespace ostrel::desktop
