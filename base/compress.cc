#include "base/compress.h"

#define ZLIB_CONST
#include <zlib.h>

#include <limits>
#include <new>

#include "base/defer.h"

namespace ostrel {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr int kMemoryLevel = 8;

int WindowBits(Compression format) {
  return format == Compression::kGzip ? MAX_WBITS + 16 : MAX_WBITS;
}

// Runs one step of zlib into fresh room at the end of `output`.
template <typename Step>
int AppendChunk(z_stream& stream, Bytes& output, Step step) {
  output.resize(output.size() + kChunkSize);
  stream.next_out = output.data() + output.size() - kChunkSize;
  stream.avail_out = kChunkSize;
  const int status = step();
  output.resize(output.size() - stream.avail_out);
  return status;
}

}  // namespace

Result<Bytes> Inflate(ByteView compressed, Compression format, std::size_t max_size) {
  if (compressed.size() > std::numeric_limits<uInt>::max()) return Fail(kErrInflatedTooLarge);
  z_stream stream{.next_in = compressed.data(), .avail_in = static_cast<uInt>(compressed.size())};
  if (inflateInit2(&stream, WindowBits(format)) != Z_OK) throw std::bad_alloc();
  const Defer end([&] { inflateEnd(&stream); });

  Bytes output;
  while (true) {
    const int status = AppendChunk(stream, output, [&] { return inflate(&stream, Z_NO_FLUSH); });
    if (output.size() > max_size) return Fail(kErrInflatedTooLarge);
    if (status == Z_STREAM_END) return output;
    if (status != Z_OK) return Fail("zlib: {}", stream.msg ? stream.msg : "unexpected end of data");
  }
}

Bytes Deflate(ByteView data, Compression format) {
  z_stream stream{.next_in = data.data(), .avail_in = static_cast<uInt>(data.size())};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WindowBits(format), kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  const Defer end([&] { deflateEnd(&stream); });

  Bytes output;
  while (AppendChunk(stream, output, [&] { return deflate(&stream, Z_FINISH); }) == Z_OK) {
  }
  return output;
}

}  // namespace ostrel
