#pragma once

// AES-GCM as the client uses it: 32-byte keys, 12-byte IVs, a 16-byte tag appended.

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

inline constexpr ErrorKind kErrCipherAuthentication{"cipher: message authentication failed"};

namespace gcmutil {

// Fails with "failed to initialize AES cipher: …" for a key that is not 16, 24 or 32 bytes, and
// with "failed to initialize GCM: …" for an IV that is not 12 bytes.
Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additional_data);
// Fails with kErrCipherAuthentication when the tag does not match.
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additional_data);

}  // namespace gcmutil

}  // namespace ostrel::tamsel
