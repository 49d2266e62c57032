// Frames from the service: whatever arrives must decode to a node or fail cleanly, and a decoded
// node must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tamsel/binary/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::tamsel;
  const auto unpacked = Unpack(ostrel::ByteView(data, size));
  if (!unpacked) return 0;
  const auto node = Unmarshal(*unpacked);
  if (!node) return 0;
  (void)node->XMLString();
  const ostrel::Bytes again = Marshal(*node);
  const auto decoded = Unmarshal(ostrel::ByteView(again).subspan(1));
  if (!decoded || *decoded != *node) std::abort();
  return 0;
}
