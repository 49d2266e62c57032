#include "tamsel/crypto/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <memory>

namespace ostrel::tamsel {
namespace {

constexpr std::size_t kTagSize = 16;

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

Bytes HkdfSha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  // OpenSSL wants mutable pointers; it does not write through them.
  auto mutable_bytes = [](ByteView bytes) {
    return const_cast<std::uint8_t*>(bytes.empty() ? reinterpret_cast<const std::uint8_t*>("")
                                                   : bytes.data());
  };
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_bytes(key_material),
                                        key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_bytes(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Only a broken crypto library or a length beyond 255 blocks gets here.
    std::abort();
  }
  return out;
}

}  // namespace ostrel::tamsel
