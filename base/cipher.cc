/*
 * Encrypts and decrypts with AES-256 through OpenSSL, either in one call or block by block. The
 * one-call functions share a helper that checks key and IV, runs a fresh cipher context over the
 * input and returns a new buffer. The block-wise class keeps its context between calls, so its
 * pieces must arrive in order. Bad input comes back as a failed Result, while a cipher that cannot
 * be set up throws.
 */
#include "base/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace ostrel {
namespace {

constexpr std::size_t kBlockSize = 16;

const EVP_CIPHER* Aes256Cbc() {
  // Fetched on first use, which the language makes thread-safe for a local static, and kept for
  // the life of the process.
  static const EVP_CIPHER* const algorithm = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return algorithm;
}

const EVP_CIPHER* Aes256CtrAlgorithm() {
  static const EVP_CIPHER* const algorithm = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return algorithm;
}

Result<Bytes> Run(const EVP_CIPHER* algorithm, ByteView key, ByteView iv, ByteView input,
                  bool encrypt) {
  // OpenSSL gets key and IV as bare pointers without a length, so wrong sizes have to be stopped
  // here.
  if (key.size() != 32) return Fail("AES-256 needs a 32-byte key, not {} bytes", key.size());
  if (iv.size() != kBlockSize) return Fail("AES needs a 16-byte IV, not {} bytes", iv.size());
  const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> state(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  // OpenSSL counts in int, and the output may be one block longer than the input.
  if (input.size() > std::size_t{INT_MAX} - kBlockSize) {
    return Fail("{} bytes are too many to encrypt at once", input.size());
  }
  if (!state || EVP_CipherInit_ex2(state.get(), algorithm, key.data(), iv.data(), encrypt ? 1 : 0,
                                   nullptr) != 1) {
    throw std::runtime_error("OpenSSL cannot start AES-256");
  }
  // CBC padding adds 1 to 16 bytes: 15 bytes become 16, and 16 become 32. The surplus is cut off
  // at the end.
  Bytes output(input.size() + kBlockSize);
  int written = 0;
  int last = 0;
  // The final call writes behind what the update wrote. When decrypting CBC it also checks the
  // padding, which is where a wrong key usually shows.
  if (EVP_CipherUpdate(state.get(), output.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(state.get(), output.data() + written, &last) != 1) {
    return Fail(kErrBadCiphertext);
  }
  output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return output;
}

}  // namespace

Result<Bytes> Aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return Run(Aes256Cbc(), key, iv, plaintext, true);
}

Result<Bytes> Aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  // Padding makes even an empty plaintext one full block, so an empty ciphertext cannot be
  // genuine.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0) {
    return Fail(kErrBadCiphertext, "ciphertext of {} bytes is not whole AES blocks",
                ciphertext.size());
  }
  return Run(Aes256Cbc(), key, iv, ciphertext, false);
}

Result<Bytes> Aes256Ctr(ByteView key, ByteView iv, ByteView input) {
  // CTR combines the input with a key stream, so decrypting is the same operation and the
  // direction flag stays true.
  return Run(Aes256CtrAlgorithm(), key, iv, input, true);
}

Result<Aes256CbcBlocks> Aes256CbcBlocks::New(ByteView key, ByteView iv, Direction direction) {
  if (key.size() != 32) return Fail("AES-256 needs a 32-byte key, not {} bytes", key.size());
  if (iv.size() != kBlockSize) return Fail("AES needs a 16-byte IV, not {} bytes", iv.size());
  State state(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // With padding left on, decryption would hold back the last block of each piece, and the
  // in-place size check in Process would fail.
  if (!state ||
      EVP_CipherInit_ex2(state.get(), Aes256Cbc(), key.data(), iv.data(),
                         direction == Direction::kEncrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state.get(), 0) != 1) {
    throw std::runtime_error("OpenSSL cannot start AES-256");
  }
  return Aes256CbcBlocks(std::move(state));
}

Result<void> Aes256CbcBlocks::Process(std::span<std::uint8_t> blocks) {
  if (blocks.size() % kBlockSize != 0) {
    return Fail(kErrBadCiphertext, "{} bytes are not whole AES blocks", blocks.size());
  }
  // OpenSSL works in place when input and output are the same buffer; pieces stay below INT_MAX.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  // A full piece is 2^30 bytes, a multiple of 16, so no cut falls inside a block: 2^30 + 32 bytes
  // go as 2^30 and then 32. If a later piece fails, the earlier ones are already replaced.
  for (std::size_t offset = 0; offset < blocks.size(); offset += kMaxPiece) {
    const std::span<std::uint8_t> piece =
        blocks.subspan(offset, std::min(kMaxPiece, blocks.size() - offset));
    int written = 0;
    if (EVP_CipherUpdate(state_.get(), piece.data(), &written, piece.data(),
                         static_cast<int>(piece.size())) != 1 ||
        static_cast<std::size_t>(written) != piece.size()) {
      return Fail(kErrBadCiphertext);
    }
  }
  return {};
}

}  // namespace ostrel
