#include "tamsel/crypto/keys.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/random.h"

namespace ostrel::tamsel {
namespace {

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

void Clamp(ByteArray<32>& priv) {
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
}

ByteArray<32> Reduce64(const std::uint8_t* wide) {
  ByteArray<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BigNum NewBigNum() { return BigNum(BN_new(), &BN_free); }

// The Edwards y of a Montgomery u: y = (u - 1) / (u + 1) mod 2^255 - 19, little-endian, sign 0.
// libsodium has no such step, so it is done with OpenSSL's big numbers.
std::optional<ByteArray<32>> MontgomeryToEdwards(const ByteArray<32>& u_bytes) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BigNum p = NewBigNum(), u = NewBigNum(), top = NewBigNum(), bottom = NewBigNum(), y = NewBigNum();
  if (!ctx || !p || !u || !top || !bottom || !y) return std::nullopt;
  ByteArray<32> masked = u_bytes;
  masked[31] &= 0x7f;
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_lebin2bn(masked.data(), 32, u.get()) == nullptr) return std::nullopt;
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_copy(top.get(), u.get());
  BN_copy(bottom.get(), u.get());
  if (BN_is_zero(top.get())) {
    BN_sub(top.get(), p.get(), BN_value_one());
  } else {
    BN_sub_word(top.get(), 1);
  }
  BN_add_word(bottom.get(), 1);
  BN_nnmod(bottom.get(), bottom.get(), p.get(), ctx.get());
  if (BN_mod_inverse(bottom.get(), bottom.get(), p.get(), ctx.get()) == nullptr) {
    return std::nullopt;
  }
  BN_mod_mul(y.get(), top.get(), bottom.get(), p.get(), ctx.get());
  ByteArray<32> out{};
  if (BN_bn2lebinpad(y.get(), out.data(), 32) != 32) return std::nullopt;
  return out;
}

}  // namespace

KeyPair NewKeyPair() {
  ByteArray<32> priv = RandomArray<32>();
  Clamp(priv);
  return NewKeyPairFromPrivateKey(priv);
}

KeyPair NewKeyPairFromPrivateKey(const ByteArray<32>& priv) {
  EnsureSodium();
  KeyPair pair;
  pair.Priv = priv;
  crypto_scalarmult_curve25519_base(pair.Pub.data(), priv.data());
  return pair;
}

PreKey CreateSignedPreKey(const KeyPair& identity, std::uint32_t key_id) {
  PreKey key{.Pair = NewKeyPair(), .KeyID = key_id};
  const Bytes signed_part = Concat({Bytes{kDjbKeyType}, key.Pair.Pub});
  key.Signature = SignXEdDSA(identity.Priv, signed_part);
  return key;
}

Result<ByteArray<32>> SharedSecret(const ByteArray<32>& priv, const ByteArray<32>& pub) {
  EnsureSodium();
  ByteArray<32> shared;
  if (crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data()) != 0) {
    return Fail("failed to do x25519 scalar multiplication: low-order public key");
  }
  return shared;
}

ByteArray<64> SignXEdDSA(const ByteArray<32>& priv, ByteView message) {
  EnsureSodium();
  ByteArray<32> a = priv;
  Clamp(a);
  std::uint8_t wide[64] = {};
  std::copy(a.begin(), a.end(), wide);
  a = Reduce64(wide);

  ByteArray<32> edwards_pub;
  crypto_scalarmult_ed25519_base_noclamp(edwards_pub.data(), a.data());
  if ((edwards_pub[31] & 0x80) != 0) {
    // The key must have sign 0 for a verifier that only knows the Montgomery form.
    crypto_core_ed25519_scalar_negate(a.data(), a.data());
    edwards_pub[31] &= 0x7f;
  }

  // r = hash1(a || M || Z) with 64 random bytes Z.
  const ByteArray<64> noise = RandomArray<64>();
  std::uint8_t prefix[32];
  std::fill(std::begin(prefix), std::end(prefix), 0xff);
  prefix[0] = 0xfe;
  crypto_hash_sha512_state state;
  std::uint8_t digest[64];
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, prefix, sizeof prefix);
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_update(&state, noise.data(), noise.size());
  crypto_hash_sha512_final(&state, digest);
  const ByteArray<32> r = Reduce64(digest);

  ByteArray<32> big_r;
  crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data());

  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, big_r.data(), big_r.size());
  crypto_hash_sha512_update(&state, edwards_pub.data(), edwards_pub.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest);
  const ByteArray<32> h = Reduce64(digest);

  ByteArray<32> s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), s.data(), r.data());
  sodium_memzero(a.data(), a.size());
  sodium_memzero(wide, sizeof wide);

  ByteArray<64> signature;
  std::copy(big_r.begin(), big_r.end(), signature.begin());
  std::copy(s.begin(), s.end(), signature.begin() + 32);
  signature[63] |= edwards_pub[31] & 0x80;
  return signature;
}

bool VerifyXEdDSA(const ByteArray<32>& pub, ByteView message, ByteView signature) {
  EnsureSodium();
  if (signature.size() != 64) return false;
  std::optional<ByteArray<32>> edwards_pub = MontgomeryToEdwards(pub);
  if (!edwards_pub) return false;
  ByteArray<64> plain;
  std::copy(signature.begin(), signature.end(), plain.begin());
  (*edwards_pub)[31] |= plain[63] & 0x80;
  plain[63] &= 0x7f;
  return crypto_sign_verify_detached(plain.data(), message.data(), message.size(),
                                     edwards_pub->data()) == 0;
}

}  // namespace ostrel::tamsel
