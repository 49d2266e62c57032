// The byte stream from the service's socket: however the network splits it, the frames cut from it
// must be the same, they must be the stream's start, and each must decode to a node or fail
// cleanly. The first byte seeds the split points; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tamsel/binary/codec.h"
#include "tamsel/socket/frame_reassembler.h"

namespace {

using namespace ostrel;

std::vector<Bytes> Frames(ByteView stream, std::uint32_t seed) {
  tamsel::FrameReassembler reassembler;
  std::vector<Bytes> frames;
  const auto deliver = [&](Bytes frame) -> Result<void> {
    frames.push_back(std::move(frame));
    return {};
  };
  while (!stream.empty()) {
    std::size_t piece = stream.size();
    if (seed != 0) {
      seed = seed * 1103515245 + 12345;
      piece = std::min<std::size_t>(stream.size(), 1 + (seed >> 16) % 7);
    }
    if (!reassembler.Feed(stream.first(piece), deliver)) std::abort();
    stream = stream.subspan(piece);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView stream(data + 1, size - 1);
  const std::vector<Bytes> whole = Frames(stream, 0);
  if (Frames(stream, data[0] | 0x100u) != whole) std::abort();
  Bytes encoded;
  for (const Bytes& frame : whole) {
    Append(encoded, tamsel::EncodeFrame(frame));
    const auto unpacked = tamsel::Unpack(frame);
    if (unpacked) (void)tamsel::Unmarshal(*unpacked);
  }
  // What was cut from the stream is the stream's start, length prefixes and all.
  if (!Equal(encoded, stream.first(encoded.size()))) std::abort();
  return 0;
}
