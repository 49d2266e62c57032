/*
 * Compresses and decompresses whole buffers with zlib, in zlib or gzip framing, and can check a
 * stream's header by itself. Both directions hand zlib all the input at once and collect the
 * output in chunks of 64 KiB until the stream ends. Decompression checks its size limit after each
 * chunk, so a small input cannot grow without bound. The header check is separate: Inflate does
 * not call it and leaves the framing to zlib.
 */
#include "base/compress.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "base/defer.h"

namespace ostrel {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr int kMemoryLevel = 8;

int WindowBits(Compression format) {
  // Adding 16 to the window bits is how zlib is asked for a gzip wrapper instead of its own.
  return format == Compression::kGzip ? MAX_WBITS + 16 : MAX_WBITS;
}

// Runs one step of zlib into fresh room at the end of `output`.
template <typename Step>
int AppendChunk(z_stream& stream, Bytes& output, Step step) {
  output.resize(output.size() + kChunkSize);
  // Set anew each time, because growing the vector may have moved its storage.
  stream.next_out = output.data() + output.size() - kChunkSize;
  stream.avail_out = kChunkSize;
  const int status = step();
  // zlib leaves the unused room in avail_out, so this trims the vector to the bytes really
  // written.
  output.resize(output.size() - stream.avail_out);
  return status;
}

// The two-byte zlib header: deflate, a window zlib accepts and a valid check.
Result<void> CheckZlibHeader(ByteView compressed) {
  if (compressed.size() < 2) return Fail("zlib: stream too short for a header");
  const unsigned method = compressed[0], flags = compressed[1];
  // The low four bits name the method, 8 being deflate. The high four are the window's base-2
  // logarithm less 8, so 7 means 32 KiB.
  if ((method & 0x0f) != 8 || (method >> 4) > 7) return Fail("zlib: invalid header");
  // The second byte is chosen to make the pair a multiple of 31: 0x78 0x9c is 30876 = 31 * 996.
  if (((method << 8) | flags) % 31 != 0) return Fail("zlib: invalid header checksum");
  if (flags & 0x20) return Fail("zlib: preset dictionary not supported");
  return {};
}

// The gzip member header: magic, deflate, no reserved flags, then the optional extra field, name,
// comment and header checksum that its flags announce.
Result<void> CheckGzipHeader(ByteView compressed) {
  constexpr std::size_t kFixedSize = 10;
  constexpr unsigned kHeaderCRC = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10;
  constexpr unsigned kReserved = 0xe0;
  const auto short_header = [] { return Fail("gzip: stream too short for a header"); };
  if (compressed.size() < kFixedSize) return short_header();
  if (compressed[0] != 0x1f || compressed[1] != 0x8b || compressed[2] != 8 ||
      (compressed[3] & kReserved) != 0) {
    return Fail("gzip: invalid header");
  }
  const unsigned flags = compressed[3];
  // The offset of the next unread field. It never passes the end of the input, so the subtractions
  // below cannot wrap.
  std::size_t at = kFixedSize;
  if (flags & kExtra) {
    if (compressed.size() - at < 2) return short_header();
    // Little-endian: the bytes 05 01 mean 0x0105, or 261 bytes to skip.
    const std::size_t length = compressed[at] | (std::size_t{compressed[at + 1]} << 8);
    at += 2;
    if (compressed.size() - at < length) return short_header();
    at += length;
  }
  // The order matters, as the name comes before the comment. Each runs to a zero byte, which the
  // extra 1 steps over.
  for (const unsigned text : {kName, kComment}) {
    if (!(flags & text)) continue;
    const ByteView rest = compressed.subspan(at);
    const auto end = std::ranges::find(rest, 0);
    if (end == rest.end()) return short_header();
    at += static_cast<std::size_t>(end - rest.begin()) + 1;
  }
  if (flags & kHeaderCRC) {
    if (compressed.size() - at < 2) return short_header();
    // The checksum is the low 16 bits of the CRC-32 of all header bytes before it, so it has to
    // come last.
    const auto crc = static_cast<unsigned>(crc32(0, compressed.data(), static_cast<uInt>(at)));
    if ((crc & 0xffff) != (compressed[at] | (unsigned{compressed[at + 1]} << 8))) {
      return Fail("gzip: invalid header checksum");
    }
  }
  return {};
}

}  // namespace

Result<void> CheckHeader(ByteView compressed, Compression format) {
  return format == Compression::kGzip ? CheckGzipHeader(compressed) : CheckZlibHeader(compressed);
}

Result<Bytes> Inflate(ByteView compressed, Compression format, std::size_t max_size) {
  if (compressed.size() > std::numeric_limits<uInt>::max()) return Fail(kErrInflatedTooLarge);
  // The members not named are zero, which selects zlib's default allocator.
  z_stream stream{.next_in = compressed.data(), .avail_in = static_cast<uInt>(compressed.size())};
  if (inflateInit2(&stream, WindowBits(format)) != Z_OK) throw std::bad_alloc();
  bool ended = false;
  // Covers the early returns and exceptions. The normal path ends the stream itself to see the
  // status, and sets the flag first so that it is not ended twice.
  const Defer end([&] {
    if (!ended) inflateEnd(&stream);
  });

  Bytes output;
  while (true) {
    const int status = AppendChunk(stream, output, [&] { return inflate(&stream, Z_NO_FLUSH); });
    // Tested before the status, so size wins over damage. With a limit of 199,999, a stream of
    // 200,000 bytes passes at 65,536, 131,072 and 196,608 and fails on the fourth chunk.
    if (output.size() > max_size) return Fail(kErrInflatedTooLarge);
    if (status == Z_STREAM_END) break;
    // Truncated input leaves zlib unable to go on but without a message, hence the fallback text.
    if (status != Z_OK) return Fail("zlib: {}", stream.msg ? stream.msg : "unexpected end of data");
  }
  // A failure to read is reported before one to end, which only a complete stream can reach.
  ended = true;
  if (inflateEnd(&stream) != Z_OK) return Fail(kErrInflateEnd);
  return output;
}

Bytes Deflate(ByteView data, Compression format) {
  z_stream stream{.next_in = data.data(), .avail_in = static_cast<uInt>(data.size())};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, WindowBits(format), kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  const Defer end([&] { deflateEnd(&stream); });

  Bytes output;
  // Z_OK means that the chunk filled up before the stream was finished; the end of the stream has
  // its own status and stops the loop.
  while (AppendChunk(stream, output, [&] { return deflate(&stream, Z_FINISH); }) == Z_OK) {
  }
  return output;
}

}  // namespace ostrel
