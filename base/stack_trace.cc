#include "base/stack_trace.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>

namespace ostrel {

std::string CurrentStackTrace() {
  std::array<void*, 64> frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= 0) return {};
  char** names = backtrace_symbols(frames.data(), count);
  if (names == nullptr) return {};
  std::string trace;
  // The first frame is this function.
  for (int i = 1; i < count; ++i) {
    trace += names[i];
    trace += '\n';
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols' own allocation
  return trace;
}

}  // namespace ostrel
