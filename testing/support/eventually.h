#pragma once

#include <thread>

#include "base/time.h"

namespace ostrel::test {

// Long enough for a loaded machine under a sanitizer. Only a failing test waits it out.
inline constexpr Duration kPatience = 60s;

// Whether `condition()` comes to hold in time.
template <typename Condition>
[[nodiscard]] bool Eventually(Condition condition, Duration patience = kPatience) {
  for (const Stopwatch watch; !condition(); std::this_thread::sleep_for(2ms)) {
    if (watch.Elapsed() > patience) return false;
  }
  return true;
}

}  // namespace ostrel::test
