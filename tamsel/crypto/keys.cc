#include "tamsel/crypto/keys.h"

#include "tamsel/signal/keys.h"

namespace ostrel::tamsel {

// The curve arithmetic lives in the Signal layer, which is checked against an independent
// implementation; these are the client's names for it.

KeyPair NewKeyPair() {
  const signal::KeyPair pair = signal::KeyPair::Generate();
  return {.pub = pair.public_key.bytes(), .priv = pair.private_key};
}

KeyPair NewKeyPairFromPrivateKey(const ByteArray<32>& priv) {
  const signal::KeyPair pair = signal::KeyPair::FromPrivate(priv);
  return {.pub = pair.public_key.bytes(), .priv = pair.private_key};
}

PreKey CreateSignedPreKey(const KeyPair& identity, std::uint32_t key_id) {
  PreKey key{.pair = NewKeyPair(), .key_id = key_id};
  const Bytes signed_part = Concat({Bytes{kDjbKeyType}, key.pair.pub});
  key.signature = SignXEdDSA(identity.priv, signed_part);
  return key;
}

Result<ByteArray<32>> SharedSecret(const ByteArray<32>& priv, const ByteArray<32>& pub) {
  auto shared = signal::Agree(signal::PublicKey(pub), priv);
  if (!shared) return Fail(shared.error().Wrap("failed to do x25519 scalar multiplication"));
  return *shared;
}

ByteArray<64> SignXEdDSA(const ByteArray<32>& priv, ByteView message) {
  return signal::Sign(priv, message);
}

bool VerifyXEdDSA(const ByteArray<32>& pub, ByteView message, ByteView signature) {
  return signal::Verify(signal::PublicKey(pub), message, signature);
}

}  // namespace ostrel::tamsel
