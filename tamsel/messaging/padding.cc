#include "tamsel/messaging/padding.h"

#include <algorithm>

#include "base/random.h"

namespace ostrel::tamsel {

Bytes PadMessage(ByteView plaintext) {
  std::uint8_t count = RandomArray<1>()[0] & 0x0F;
  if (count == 0) count = 0x0F;
  Bytes padded(plaintext.begin(), plaintext.end());
  padded.insert(padded.end(), count, count);
  return padded;
}

bool IsValidPadding(ByteView plaintext) {
  if (plaintext.empty()) return false;
  const std::uint8_t count = plaintext.back();
  if (plaintext.size() < count) return false;
  return std::ranges::all_of(plaintext.last(count), [count](std::uint8_t b) { return b == count; });
}

Result<Bytes> UnpadMessage(ByteView plaintext, int version) {
  if (version == 3) return ToBytes(plaintext);
  if (plaintext.empty()) return Fail("plaintext is empty");
  if (!IsValidPadding(plaintext)) return Fail("plaintext doesn't have expected padding");
  return ToBytes(plaintext.first(plaintext.size() - plaintext.back()));
}

}  // namespace ostrel::tamsel
