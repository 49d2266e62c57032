// Bodies from a sidecar's health route and lines of the process list: whatever arrives must
// decode or fail cleanly, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/sidecars/health_client.h"
#include "desktop/sidecars/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::sidecars;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)DecodeHealthOutput(text);
  (void)DecodeErrorResponse(text);
  (void)DecodeHealthResponse(text);
  for (const ListedProcess& process : ParseProcessList(text)) {
    if (process.command.empty()) __builtin_trap();
  }
  return 0;
}
