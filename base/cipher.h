#pragma once

// Block ciphers, from OpenSSL. Safe from any thread.

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel {

// A ciphertext that does not decrypt: wrong length, key or padding.
inline constexpr ErrorKind kErrBadCiphertext{"ciphertext does not decrypt"};

// AES-256 in CBC mode with PKCS#7 padding. The key is 32 bytes and the IV 16; other lengths fail.
Result<Bytes> Aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
// Fails with kErrBadCiphertext where the padding is wrong.
Result<Bytes> Aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-256 in CTR mode, which encrypts and decrypts alike: the key is 32 bytes and the initial
// counter block 16.
Result<Bytes> Aes256Ctr(ByteView key, ByteView iv, ByteView input);

}  // namespace ostrel
