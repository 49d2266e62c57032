#pragma once

// Curve25519 keys as the protocol carries them, key agreement and XEdDSA signatures.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::signal {

// The type byte in front of a serialised Curve25519 public key.
inline constexpr std::uint8_t kDjbKeyType = 0x05;

// A Curve25519 public key. Serialised, it is the type byte and the 32 bytes of the key.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const ByteArray<32>& key) : key_(key) {}

  // Takes the 33-byte form only.
  static Result<PublicKey> Decode(ByteView serialised);
  // Takes the 33-byte form or the bare 32 bytes, as stores and pairing keep keys.
  static Result<PublicKey> DecodeLenient(ByteView bytes);

  const ByteArray<32>& bytes() const { return key_; }
  Bytes Serialize() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  ByteArray<32> key_{};
};

// A Curve25519 private key: 32 bytes, clamped where it is used.
using PrivateKey = ByteArray<32>;

struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key{};

  static KeyPair Generate();
  // The pair of a private key, with the public key computed.
  static KeyPair FromPrivate(const PrivateKey& private_key);
};

using IdentityKeyPair = KeyPair;

// X25519. Fails, with kErrInvalidKey, for a public key of small order.
Result<ByteArray<32>> Agree(const PublicKey& public_key, const PrivateKey& private_key);

// An XEdDSA signature (64 bytes) over `message`, with a fresh random nonce.
ByteArray<64> Sign(const PrivateKey& private_key, ByteView message);
// Whether `signature` is one by the key over `message`. Any length is refused but 64.
bool Verify(const PublicKey& public_key, ByteView message, ByteView signature);

}  // namespace ostrel::signal
