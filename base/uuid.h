#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel {

// A UUID of RFC 9562. The default one is the nil UUID.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const ByteArray<16>& bytes) : bytes_(bytes) {}

  // Version 4, from the secure random source.
  static Uuid Random();
  // Version 5: the same namespace and name always give the same UUID.
  static Uuid FromName(const Uuid& name_space, ByteView name);
  // Takes the canonical form in either letter case, also in braces or after "urn:uuid:", and
  // 32 digits without hyphens.
  static Result<Uuid> Parse(std::string_view text);

  // The canonical form: 36 characters, lower case.
  std::string String() const;
  bool IsZero() const { return *this == Uuid(); }
  const ByteArray<16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  ByteArray<16> bytes_{};
};

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Uuid> : ostrel::FormatAs<&ostrel::Uuid::String> {};
