#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

// A Curve25519 key pair. The private half is a secret: never log it.
struct KeyPair {
  ByteArray<32> pub{};
  ByteArray<32> priv{};

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// Signal's type byte for Curve25519 public keys, put in front of a key that is signed.
inline constexpr std::uint8_t kDjbKeyType = 5;

// A key pair with its id (below 2^24) and, for a signed pre-key, its 64-byte signature.
struct PreKey {
  KeyPair pair;
  std::uint32_t key_id = 0;
  std::optional<ByteArray<64>> signature;
};

// A fresh random key pair. A failing random source ends the process.
KeyPair NewKeyPair();
// The pair of a (clamped or not) private key; the public key is recomputed.
KeyPair NewKeyPairFromPrivateKey(const ByteArray<32>& priv);

// A new random key pair with `key_id`, signed by `identity` over its type-prefixed public key.
PreKey CreateSignedPreKey(const KeyPair& identity, std::uint32_t key_id);

// X25519. Fails when the result is all zeros (a low-order point).
Result<ByteArray<32>> SharedSecret(const ByteArray<32>& priv, const ByteArray<32>& pub);

// XEdDSA: Ed25519 signatures made and checked with Curve25519 keys. A signature carries the sign
// of the signer's Edwards key in the top bit of its last byte.
ByteArray<64> SignXEdDSA(const ByteArray<32>& priv, ByteView message);
bool VerifyXEdDSA(const ByteArray<32>& pub, ByteView message, ByteView signature);

}  // namespace ostrel::tamsel
