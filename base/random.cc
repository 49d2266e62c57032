/*
 * Draws random bytes and numbers from libsodium, making sure before each draw that the library is
 * initialised.
 */
#include "base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace ostrel {
namespace {

void InitialiseSodium() {
  // Runs once, even with several threads; sodium_init returns 1 if already done.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

void FillRandom(std::span<std::uint8_t> bytes) {
  InitialiseSodium();
  if (!bytes.empty()) randombytes_buf(bytes.data(), bytes.size());
}

Bytes RandomBytes(std::size_t size) {
  Bytes bytes(size);
  FillRandom(bytes);
  return bytes;
}

std::uint32_t RandomBelow(std::uint32_t limit) {
  InitialiseSodium();
  return randombytes_uniform(limit);
}

}  // namespace ostrel
