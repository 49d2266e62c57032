#include "tamsel/crypto/cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace ostrel::tamsel {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kIvSize = 12;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> GcmFor(ByteView key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail("failed to initialize AES cipher: invalid key size {}", key.size());
  }
}

Result<CipherContext> Start(ByteView key, ByteView iv, bool encrypt) {
  TRY_ASSIGN(const EVP_CIPHER* cipher, GcmFor(key));
  if (iv.size() != kIvSize) return Fail("failed to initialize GCM: IV of {} bytes", iv.size());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), encrypt) != 1) {
    return Fail("failed to initialize GCM");
  }
  return ctx;
}

}  // namespace

namespace gcmutil {

Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additional_data) {
  TRY_ASSIGN(CipherContext ctx, Start(key, iv, true));
  int length = 0;
  Bytes out(plaintext.size() + kTagSize);
  if (!additional_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, additional_data.data(),
                        static_cast<int>(additional_data.size())) != 1) {
    return Fail("failed to encrypt");
  }
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return Fail("failed to encrypt");
  }
  return out;
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additional_data) {
  if (ciphertext.size() < kTagSize) return Fail(kErrCipherAuthentication);
  TRY_ASSIGN(CipherContext ctx, Start(key, iv, false));
  const std::size_t body = ciphertext.size() - kTagSize;
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end());
  int length = 0;
  if (!additional_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, additional_data.data(),
                        static_cast<int>(additional_data.size())) != 1) {
    return Fail(kErrCipherAuthentication);
  }
  Bytes out(body);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &length) != 1) {
    return Fail(kErrCipherAuthentication);
  }
  return out;
}

}  // namespace gcmutil

}  // namespace ostrel::tamsel
