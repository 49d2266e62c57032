#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: 32 bytes, used directly as the first hash.
inline constexpr std::string_view kNoiseProtocolName{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The nonce of AES-GCM for a counter: eight zero bytes, then the counter big-endian.
ByteArray<12> GenerateIV(std::uint32_t counter);

// The symmetric state of a Noise handshake: running hash, chaining key, and the current key with
// its counter. Used by one thread for one handshake, by either side.
class NoiseHandshake {
 public:
  void Start(std::string_view protocol_name, ByteView prologue);
  // hash = SHA-256(hash || data).
  void Authenticate(ByteView data);
  // Seals with the hash as associated data and then authenticates the ciphertext.
  Result<Bytes> Encrypt(ByteView plaintext);
  // The counter advances even when opening fails; the hash changes only on success.
  Result<Bytes> Decrypt(ByteView ciphertext);
  Result<void> MixSharedSecretIntoKey(const ByteArray<32>& priv, const ByteArray<32>& pub);
  Result<void> MixIntoKey(ByteView key_material);
  // The two final keys: the initiator writes with the first and reads with the second.
  std::pair<Bytes, Bytes> Split() const;

  const ByteArray<32>& hash() const { return hash_; }

 private:
  ByteArray<32> hash_{};
  ByteArray<32> salt_{};
  ByteArray<32> key_{};
  std::uint32_t counter_ = 0;
};

}  // namespace ostrel::tamsel
