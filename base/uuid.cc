#include "base/uuid.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include "base/random.h"
#include "base/text.h"

namespace ostrel {
namespace {

constexpr std::size_t kDigitCount = 32;
constexpr std::size_t kCanonicalLength = 36;
constexpr std::size_t kHyphenPositions[] = {8, 13, 18, 23};

std::string_view WithoutDecoration(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kCanonicalLength + kUrn.size() &&
      EqualsIgnoringCase(text.substr(0, kUrn.size()), kUrn)) {
    return text.substr(kUrn.size());
  }
  if (text.size() == kCanonicalLength + 2 && text.starts_with('{') && text.ends_with('}')) {
    return text.substr(1, kCanonicalLength);
  }
  return text;
}

}  // namespace

Uuid Uuid::Random() {
  ByteArray<16> bytes = RandomArray<16>();
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // variant
  return Uuid(bytes);
}

Uuid Uuid::FromName(const Uuid& name_space, ByteView name) {
  boost::uuids::uuid space;
  std::ranges::copy(name_space.bytes_, space.begin());
  const boost::uuids::uuid named =
      boost::uuids::name_generator_sha1(space)(name.data(), name.size());
  Uuid uuid;
  std::ranges::copy(named, uuid.bytes_.begin());
  return uuid;
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string digits(WithoutDecoration(text));
  if (digits.size() == kCanonicalLength) {
    if (std::ranges::all_of(kHyphenPositions, [&](std::size_t at) { return digits[at] == '-'; })) {
      std::erase(digits, '-');
    }
  } else if (digits.size() != kDigitCount) {
    return Fail("invalid UUID length: {}", text.size());
  }

  const auto bytes = ToArray<16>(FromHex(digits).value_or(Bytes()));
  if (!bytes) return Fail("invalid UUID format");
  return Uuid(*bytes);
}

std::string Uuid::String() const {
  std::string text = Hex(bytes_);
  for (const std::size_t at : kHyphenPositions) text.insert(at, 1, '-');
  return text;
}

}  // namespace ostrel
