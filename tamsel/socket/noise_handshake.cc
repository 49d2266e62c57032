/*
 * Carries the symmetric half of a Noise handshake on SHA-256, HKDF and AES-GCM. Start seeds hash,
 * salt and key from the protocol name, MixIntoKey replaces salt and key, and Encrypt and Decrypt
 * tie a message to the running hash. Both sides must make matching calls in the same order, or
 * their states part and the next Decrypt fails.
 */
#include "tamsel/socket/noise_handshake.h"

#include "base/digest.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/crypto/keys.h"

namespace ostrel::tamsel {
namespace {

std::pair<Bytes, Bytes> ExtractAndExpand(ByteView salt, ByteView material) {
  Bytes both = HkdfSha256(material, salt, {}, 64);
  // The second half is copied out before the resize below cuts it off.
  Bytes read(both.begin() + 32, both.end());
  both.resize(32);
  return {std::move(both), std::move(read)};
}

}  // namespace

ByteArray<12> GenerateIV(std::uint32_t counter) {
  ByteArray<12> iv{};
  const ByteArray<4> tail = BigEndian<4>(counter);
  std::copy(tail.begin(), tail.end(), iv.begin() + 8);
  return iv;
}

void NoiseHandshake::Start(std::string_view protocol_name, ByteView prologue) {
  if (protocol_name.size() == 32) {
    std::copy(protocol_name.begin(), protocol_name.end(), hash_.begin());
  } else {
    hash_ = Sha256(protocol_name);
  }
  salt_ = hash_;
  key_ = hash_;
  counter_ = 0;
  Authenticate(prologue);
}

void NoiseHandshake::Authenticate(ByteView data) { hash_ = Sha256({hash_, data}); }

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  TRY_ASSIGN(Bytes ciphertext, gcmutil::Encrypt(key_, GenerateIV(counter_++), plaintext, hash_));
  // Added after sealing, since the peer opens with the hash as it stood before this ciphertext.
  Authenticate(ciphertext);
  return ciphertext;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  TRY_ASSIGN(Bytes plaintext, gcmutil::Decrypt(key_, GenerateIV(counter_++), ciphertext, hash_));
  Authenticate(ciphertext);
  return plaintext;
}

Result<void> NoiseHandshake::MixSharedSecretIntoKey(const ByteArray<32>& priv,
                                                    const ByteArray<32>& pub) {
  TRY_ASSIGN_PREFIX(const ByteArray<32> secret, SharedSecret(priv, pub),
                    "failed to do x25519 scalar multiplication");
  return MixIntoKey(secret);
}

Result<void> NoiseHandshake::MixIntoKey(ByteView key_material) {
  // Nonces may start from 0 again because the key is replaced below.
  counter_ = 0;
  auto [write, read] = ExtractAndExpand(salt_, key_material);
  std::copy(write.begin(), write.end(), salt_.begin());
  std::copy(read.begin(), read.end(), key_.begin());
  return {};
}

std::pair<Bytes, Bytes> NoiseHandshake::Split() const { return ExtractAndExpand(salt_, {}); }

}  // namespace ostrel::tamsel
