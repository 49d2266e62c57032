#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel {

enum class Compression { kZlib, kGzip };

inline constexpr ErrorKind kErrInflatedTooLarge{"inflated data is too large"};
// zlib could not release a decompressor after the stream; nothing else failed.
inline constexpr ErrorKind kErrInflateEnd{"zlib: failed to end the stream"};

// Whether `compressed` starts with a whole, well-formed header of `format`, so that a caller can
// tell input that is no such stream from a stream damaged later. A zlib header with a preset
// dictionary is refused: nothing we read uses one.
Result<void> CheckHeader(ByteView compressed, Compression format);

// Fails on damaged or truncated input, with kErrInflatedTooLarge beyond `max_size` bytes, and with
// kErrInflateEnd when only releasing the decompressor failed.
Result<Bytes> Inflate(ByteView compressed, Compression format, std::size_t max_size);

Bytes Deflate(ByteView data, Compression format);

}  // namespace ostrel
