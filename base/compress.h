#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel {

enum class Compression { kZlib, kGzip };

inline constexpr ErrorKind kErrInflatedTooLarge{"inflated data is too large"};

// Fails on damaged or truncated input, and with kErrInflatedTooLarge beyond `max_size` bytes.
Result<Bytes> Inflate(ByteView compressed, Compression format, std::size_t max_size);

Bytes Deflate(ByteView data, Compression format);

}  // namespace ostrel
