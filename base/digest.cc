/*
 * Computes SHA-256, HMAC, HKDF and PBKDF2 through OpenSSL, and compares digests. One-call SHA-256
 * runs on the stream class, while one-call HMAC reuses a state kept per thread and keyed again for
 * each message. A stream is created, updated any number of times and finished once. Failures of
 * OpenSSL and impossible arguments throw instead of returning a Result, so callers get plain
 * values.
 */
#include "base/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <stdexcept>

namespace ostrel {
namespace {

using MacState = std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)>;

// These calls fail only for want of memory or with a broken installation.
void Require(bool succeeded) {
  if (!succeeded) throw std::runtime_error("OpenSSL cannot compute a digest");
}

// Looking an algorithm up costs more than a short digest, so each is looked up once.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

// Takes the name by value because OpenSSL wants a writable pointer to it. The length 0 below makes
// OpenSSL measure the string itself.
MacState NewHmac(std::string digest) {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacState state(EVP_MAC_CTX_new(algorithm), EVP_MAC_CTX_free);
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_end()};
  // The digest stays set in the state, so starting another message needs only a key.
  Require(state && EVP_MAC_CTX_set_params(state.get(), parameters) == 1);
  return state;
}

void StartMac(EVP_MAC_CTX* state, ByteView key) {
  // A null key would mean "the previous key", not "an empty one".
  static constexpr std::uint8_t kNoBytes = 0;
  Require(EVP_MAC_init(state, key.empty() ? &kNoBytes : key.data(), key.size(), nullptr) == 1);
}

template <std::size_t N>
ByteArray<N> FinishMac(EVP_MAC_CTX* state) {
  ByteArray<N> mac;
  std::size_t size = 0;
  // Passes the room available, so a digest longer than N fails here instead of overrunning the
  // array.
  Require(EVP_MAC_final(state, mac.data(), &size, mac.size()) == 1);
  return mac;
}

template <std::size_t N>
ByteArray<N> Mac(EVP_MAC_CTX* state, ByteView key, std::initializer_list<ByteView> pieces) {
  // Starting with a key discards whatever an earlier message left, even one that was abandoned by
  // an exception.
  StartMac(state, key);
  // Nothing marks the borders between pieces: "ab", "c" and "a", "bc" give the same code. Where
  // the split matters, the caller has to encode it.
  for (const ByteView piece : pieces)
    Require(EVP_MAC_update(state, piece.data(), piece.size()) == 1);
  return FinishMac<N>(state);
}

}  // namespace

// The braces choose the overload for pieces; without them the function would call itself.
ByteArray<32> Sha256(ByteView data) { return Sha256({data}); }

ByteArray<32> Sha256(std::initializer_list<ByteView> pieces) {
  Sha256Stream stream;
  for (const ByteView piece : pieces) stream.Update(piece);
  return stream.Finish();
}

ByteArray<32> HmacSha256(ByteView key, ByteView data) { return HmacSha256(key, {data}); }

ByteArray<32> HmacSha256(ByteView key, std::initializer_list<ByteView> pieces) {
  // One state per thread needs no lock, and it saves setting up a context for each message.
  thread_local const MacState state = NewHmac("SHA256");
  return Mac<32>(state.get(), key, pieces);
}

ByteArray<64> HmacSha512(ByteView key, std::initializer_list<ByteView> pieces) {
  thread_local const MacState state = NewHmac("SHA512");
  return Mac<64>(state.get(), key, pieces);
}

Bytes HkdfSha256(ByteView key_material, ByteView salt, ByteView info, std::size_t size) {
  // HKDF numbers its blocks with a single byte starting at 1, so there are at most 255 blocks of
  // 32 bytes, which is 8160.
  if (size > 255 * 32) throw std::invalid_argument("HKDF-SHA256 gives at most 8160 bytes");
  static EVP_KDF* const algorithm = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  const std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> state(EVP_KDF_CTX_new(algorithm),
                                                                   EVP_KDF_CTX_free);
  Require(state != nullptr);
  // OpenSSL takes the parameters as writable pointers, but only reads them.
  auto writable = [](ByteView bytes) {
    // Stands in for an empty view, whose pointer may be null. The length passed with it is 0, so
    // the byte is not read as data.
    static std::uint8_t no_bytes = 0;
    return bytes.empty() ? &no_bytes : const_cast<std::uint8_t*>(bytes.data());
  };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
  OSSL_PARAM parameters[5];
  OSSL_PARAM* next = parameters;
  *next++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *next++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, writable(key_material),
                                              key_material.size());
  // An empty salt is left out altogether, and HKDF itself defines what a missing salt means. The
  // end marker then simply moves up one place.
  if (!salt.empty()) {
    *next++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, writable(salt), salt.size());
  }
  *next++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, writable(info), info.size());
  *next = OSSL_PARAM_construct_end();
  Bytes output(size);
  // A request for zero bytes returns an empty result without asking OpenSSL.
  if (size > 0) Require(EVP_KDF_derive(state.get(), output.data(), size, parameters) == 1);
  return output;
}

Bytes Pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t size) {
  if (iterations == 0) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  Bytes output(size);
  static constexpr std::uint8_t kNoBytes = 0;
  // Empty password and salt get a valid pointer with length 0, as in the functions above. The work
  // grows with the output too: 64 bytes are two SHA-256 blocks, and each runs through all the
  // iterations.
  Require(PKCS5_PBKDF2_HMAC(
              reinterpret_cast<const char*>(password.empty() ? &kNoBytes : password.data()),
              static_cast<int>(password.size()), salt.empty() ? &kNoBytes : salt.data(),
              static_cast<int>(salt.size()), static_cast<int>(iterations), Sha256Algorithm(),
              static_cast<int>(size), output.data()) == 1);
  return output;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // The lengths must match first, since the comparison reads the same number of bytes from both.
  // Only the contents take constant time; a difference in length is answered at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Stream::Sha256Stream() : state_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  Require(state_ && EVP_DigestInit_ex(state_.get(), Sha256Algorithm(), nullptr) == 1);
}

void Sha256Stream::Update(ByteView data) {
  Require(EVP_DigestUpdate(state_.get(), data.data(), data.size()) == 1);
}

ByteArray<32> Sha256Stream::Finish() {
  ByteArray<32> digest;
  // This closes the context, and nothing here starts it again, so no update or second finish may
  // follow.
  Require(EVP_DigestFinal_ex(state_.get(), digest.data(), nullptr) == 1);
  return digest;
}

// Owns its state instead of sharing the thread's, so several streams can be open at once, with
// one-call HMACs in between.
HmacSha256Stream::HmacSha256Stream(ByteView key) : state_(NewHmac("SHA256")) {
  StartMac(state_.get(), key);
}

void HmacSha256Stream::Update(ByteView data) {
  Require(EVP_MAC_update(state_.get(), data.data(), data.size()) == 1);
}

ByteArray<32> HmacSha256Stream::Finish() { return FinishMac<32>(state_.get()); }

}  // namespace ostrel
