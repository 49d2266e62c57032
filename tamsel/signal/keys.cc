#include "tamsel/signal/keys.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/random.h"
#include "tamsel/signal/errors.h"

namespace ostrel::signal {
namespace {

using Scalar = ByteArray<crypto_core_ed25519_SCALARBYTES>;
using EdwardsPoint = ByteArray<crypto_core_ed25519_BYTES>;

// libsodium picks its fastest code when initialised; calls before that would use slower code.
void RequireSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot start");
}

void Clamp(ByteArray<32>& key) {
  key[0] &= 248;
  key[31] &= 127;
  key[31] |= 64;
}

// SHA-512 of the pieces, reduced modulo the order of the Ed25519 group.
Scalar HashToScalar(std::initializer_list<ByteView> pieces) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (const ByteView piece : pieces) crypto_hash_sha512_update(&state, piece.data(), piece.size());
  ByteArray<crypto_hash_sha512_BYTES> digest;
  crypto_hash_sha512_final(&state, digest.data());
  Scalar scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), digest.data());
  return scalar;
}

EdwardsPoint BaseTimes(const Scalar& scalar) {
  EdwardsPoint point;
  if (crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data()) != 0) {
    // Only a zero scalar gets here, which a clamped key or a hash does not give.
    throw std::logic_error("XEdDSA scalar is zero");
  }
  return point;
}

using Number = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;

Number NewNumber() {
  Number number(BN_new(), BN_free);
  if (!number) throw std::bad_alloc();
  return number;
}

// The numbers of one conversion, made once per thread: allocating them cost more than the
// arithmetic.
struct FieldScratch {
  FieldScratch() : context(BN_CTX_new(), BN_CTX_free) {
    if (!context || !BN_set_word(p.get(), 1) || !BN_lshift(p.get(), p.get(), 255) ||
        !BN_sub_word(p.get(), 19)) {
      throw std::bad_alloc();
    }
  }
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> context;
  Number p = NewNumber(), x = NewNumber(), above = NewNumber(), below = NewNumber();
};

// The Edwards y of a Montgomery u: y = (u - 1) / (u + 1) modulo 2^255 - 19. Nothing for the one u
// (p - 1) whose y does not exist.
std::optional<ByteArray<32>> ConvertToEdwardsY(ByteArray<32> u) {
  thread_local FieldScratch scratch;
  u[31] &= 0x7F;
  BN_CTX* const context = scratch.context.get();
  const BIGNUM* const p = scratch.p.get();
  bool ok = BN_lebin2bn(u.data(), 32, scratch.x.get()) &&
            BN_nnmod(scratch.x.get(), scratch.x.get(), p, context) &&
            BN_mod_sub(scratch.above.get(), scratch.x.get(), BN_value_one(), p, context) &&
            BN_mod_add(scratch.below.get(), scratch.x.get(), BN_value_one(), p, context);
  if (!ok) throw std::bad_alloc();
  if (BN_is_zero(scratch.below.get())) return std::nullopt;
  ok = BN_mod_inverse(scratch.below.get(), scratch.below.get(), p, context) != nullptr &&
       BN_mod_mul(scratch.x.get(), scratch.above.get(), scratch.below.get(), p, context) &&
       BN_bn2lebinpad(scratch.x.get(), u.data(), 32) == 32;
  if (!ok) throw std::bad_alloc();
  return u;
}

// The same, remembering the last keys converted on this thread: a group's messages are all
// verified with one sender's key, and sessions see the same identities again and again.
std::optional<ByteArray<32>> MontgomeryToEdwardsY(const ByteArray<32>& u) {
  static constexpr std::size_t kRemembered = 256;
  thread_local std::map<ByteArray<32>, std::optional<ByteArray<32>>> remembered;
  if (auto it = remembered.find(u); it != remembered.end()) return it->second;
  std::optional<ByteArray<32>> y = ConvertToEdwardsY(u);
  if (remembered.size() >= kRemembered) remembered.clear();
  remembered.emplace(u, y);
  return y;
}

}  // namespace

Result<PublicKey> PublicKey::Decode(ByteView serialised) {
  if (serialised.size() != 33) {
    return Fail(kErrInvalidKey, "public key of {} bytes, not 33", serialised.size());
  }
  if (serialised[0] != kDjbKeyType) {
    return Fail(kErrInvalidKey, "public key of unknown type {}", serialised[0]);
  }
  return PublicKey(*ToArray<32>(serialised.subspan(1)));
}

Result<PublicKey> PublicKey::DecodeLenient(ByteView bytes) {
  if (bytes.size() == 32) return PublicKey(*ToArray<32>(bytes));
  return Decode(bytes);
}

Bytes PublicKey::Serialize() const {
  Bytes serialised;
  serialised.reserve(33);
  serialised.push_back(kDjbKeyType);
  serialised.insert(serialised.end(), key_.begin(), key_.end());
  return serialised;
}

KeyPair KeyPair::Generate() { return FromPrivate(RandomArray<32>()); }

KeyPair KeyPair::FromPrivate(const PrivateKey& private_key) {
  RequireSodium();
  KeyPair pair{.private_key = private_key};
  Clamp(pair.private_key);
  ByteArray<32> public_key;
  crypto_scalarmult_curve25519_base(public_key.data(), pair.private_key.data());
  pair.public_key = PublicKey(public_key);
  return pair;
}

Result<ByteArray<32>> Agree(const PublicKey& public_key, const PrivateKey& private_key) {
  RequireSodium();
  ByteArray<32> shared;
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.bytes().data()) !=
      0) {
    return Fail(kErrInvalidKey, "public key of small order");
  }
  return shared;
}

ByteArray<64> Sign(const PrivateKey& private_key, ByteView message) {
  // The Edwards key pair of the Montgomery one, with the sign bit of the public key made 0 by
  // negating the scalar where need be, so that a verifier can recover it from u alone.
  RequireSodium();
  ByteArray<32> clamped = private_key;
  Clamp(clamped);
  ByteArray<64> wide{};
  std::ranges::copy(clamped, wide.begin());
  Scalar a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  EdwardsPoint public_point = BaseTimes(a);
  if (public_point[31] & 0x80) {
    crypto_core_ed25519_scalar_negate(a.data(), a.data());
    public_point[31] &= 0x7F;
  }

  static constexpr ByteArray<32> kNoncePrefix = [] {
    ByteArray<32> prefix;
    prefix.fill(0xFF);
    prefix[0] = 0xFE;
    return prefix;
  }();
  const ByteArray<64> noise = RandomArray<64>();
  const Scalar r = HashToScalar({kNoncePrefix, a, message, noise});
  const EdwardsPoint r_point = BaseTimes(r);
  const Scalar h = HashToScalar({r_point, public_point, message});
  Scalar s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), s.data(), r.data());

  ByteArray<64> signature;
  std::ranges::copy(r_point, signature.begin());
  std::ranges::copy(s, signature.begin() + 32);
  return signature;
}

bool Verify(const PublicKey& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  RequireSodium();
  std::optional<ByteArray<32>> edwards = MontgomeryToEdwardsY(public_key.bytes());
  if (!edwards) return false;
  // Signers of the older form keep the sign bit of their Edwards key in the top bit of s, which a
  // canonical s never sets; XEdDSA signers leave it 0.
  ByteArray<64> plain = *ToArray<64>(signature);
  (*edwards)[31] |= plain[63] & 0x80;
  plain[63] &= 0x7F;
  return crypto_sign_ed25519_verify_detached(plain.data(), message.data(), message.size(),
                                             edwards->data()) == 0;
}

}  // namespace ostrel::signal
