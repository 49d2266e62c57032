#pragma once

// AES-GCM and HKDF as the client uses them: 32-byte keys, 12-byte IVs, a 16-byte tag appended.

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

inline constexpr ErrorKind kErrCipherAuthentication{"cipher: message authentication failed"};

namespace gcmutil {

// Fails with "failed to initialize AES cipher: …" for a key that is not 16, 24 or 32 bytes.
Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additional_data);
// Fails with kErrCipherAuthentication when the tag does not match.
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additional_data);

}  // namespace gcmutil

// HKDF-SHA256 of `length` bytes (at most 255 × 32).
Bytes HkdfSha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length);

}  // namespace ostrel::tamsel
