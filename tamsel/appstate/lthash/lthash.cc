/*
 * Moves a summation hash from one multiset of items to another: an item is expanded to the size of
 * the hash, then subtracted from it or added to it in place.
 */
#include "tamsel/appstate/lthash/lthash.h"

#include <cstdint>

#include "base/digest.h"

namespace ostrel::tamsel::lthash {

void LTHash::SubtractThenAddInPlace(Hash& base, std::span<const ByteView> subtract,
                                    std::span<const ByteView> add) const {
  for (ByteView item : subtract) Apply(base, item, true);
  for (ByteView item : add) Apply(base, item, false);
}

void LTHash::Apply(Hash& base, ByteView item, bool subtract) const {
  const Bytes expansion = HkdfSha256(item, {}, hkdf_info_, kSize);
  for (std::size_t lane = 0; lane < kSize; lane += 2) {
    const auto read = [lane](auto& bytes) {
      return static_cast<std::uint16_t>(bytes[lane] | (bytes[lane + 1] << 8));
    };
    // The operands are promoted to int, so the cast back to 16 bits wraps the lane: 0x0001 -
    // 0x0002 gives 0xffff, with no borrow from the next lane.
    const std::uint16_t value = subtract ? static_cast<std::uint16_t>(read(base) - read(expansion))
                                         : static_cast<std::uint16_t>(read(base) + read(expansion));
    base[lane] = static_cast<std::uint8_t>(value);
    base[lane + 1] = static_cast<std::uint8_t>(value >> 8);
  }
}

}  // namespace ostrel::tamsel::lthash
