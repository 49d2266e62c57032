#pragma once

// Randomness that a test can replay: the seed comes from OSTREL_FAULT_SEED when set, else fresh,
// and is printed either way, so that a failing run can be repeated exactly.

#include <cstdio>
#include <cstdlib>
#include <random>

namespace ostrel::test {

inline std::mt19937_64 SeededRandom() {
  std::uint64_t seed = std::random_device()();
  if (const char* given = std::getenv("OSTREL_FAULT_SEED"); given != nullptr && *given != 0) {
    seed = std::strtoull(given, nullptr, 10);
  }
  std::printf("seed %llu (OSTREL_FAULT_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return std::mt19937_64(seed);
}

}  // namespace ostrel::test
