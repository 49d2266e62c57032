#pragma once

// A summation hash over a multiset of byte strings: each item is expanded by HKDF-SHA256 and the
// expansions are added lane by lane, so items can be added and removed in any order and the hash
// depends only on which items are present how often.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace ostrel::tamsel::lthash {

class LTHash {
 public:
  // The 128-byte hash of app-state collections.
  static constexpr std::size_t kSize = 128;
  using Hash = ByteArray<kSize>;

  explicit constexpr LTHash(std::string_view hkdf_info) : hkdf_info_(hkdf_info) {}

  // Removes every item of `subtract`, then adds every item of `add`. The hash is read as 64
  // little-endian 16-bit lanes, each of which wraps around on its own.
  void SubtractThenAddInPlace(Hash& base, std::span<const ByteView> subtract,
                              std::span<const ByteView> add) const;

 private:
  void Apply(Hash& base, ByteView item, bool subtract) const;

  std::string_view hkdf_info_;
};

// The integrity hash of app-state patches.
inline constexpr LTHash kWAPatchIntegrity{"WhatsApp Patch Integrity"};

}  // namespace ostrel::tamsel::lthash
