#pragma once

// Block ciphers, from OpenSSL. Safe from any thread.

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

struct evp_cipher_ctx_st;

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

// AES-256-CBC over data that comes in pieces, without padding: each piece is whole 16-byte blocks,
// and the chain runs on from one piece to the next. Padding is the caller's, so that content too
// large for memory can be encrypted or decrypted in place chunk by chunk.
class Aes256CbcBlocks {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  // Fails where the key is not 32 bytes or the IV not 16.
  static Result<Aes256CbcBlocks> New(ByteView key, ByteView iv, Direction direction);

  // Replaces `blocks` by their encryption or decryption. Fails where the size is not whole blocks.
  Result<void> Process(std::span<std::uint8_t> blocks);

 private:
  using State = std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)>;
  explicit Aes256CbcBlocks(State state) : state_(std::move(state)) {}

  State state_;
};

}  // namespace ostrel
