#pragma once

// The secure random source. Safe from any thread; its failure ends the process.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace ostrel {

void FillRandom(std::span<std::uint8_t> bytes);
Bytes RandomBytes(std::size_t size);

template <std::size_t N>
ByteArray<N> RandomArray() {
  ByteArray<N> bytes;
  FillRandom(bytes);
  return bytes;
}

// Uniform from 0 to `limit` - 1.
std::uint32_t RandomBelow(std::uint32_t limit);

}  // namespace ostrel
