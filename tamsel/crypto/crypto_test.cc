#include <gtest/gtest.h>

#include "tamsel/crypto/cipher.h"
#include "tamsel/crypto/keys.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

TEST(GcmTest, RoundTripAndTamper) {
  const Bytes key(32, 7), iv(12, 0);
  const Result<Bytes> sealed = gcmutil::Encrypt(key, iv, ToBytes("hello"), ToBytes("ad"));
  ASSERT_OK(sealed);
  EXPECT_EQ(sealed->size(), 5u + 16u);
  const Result<Bytes> opened = gcmutil::Decrypt(key, iv, *sealed, ToBytes("ad"));
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, ToBytes("hello"));
  EXPECT_TRUE(test::FailsWith(gcmutil::Decrypt(key, iv, *sealed, ToBytes("other")),
                              kErrCipherAuthentication));
  Bytes bad = *sealed;
  bad[0] ^= 1;
  EXPECT_TRUE(
      test::FailsWith(gcmutil::Decrypt(key, iv, bad, ToBytes("ad")), kErrCipherAuthentication));
  EXPECT_FALSE(gcmutil::Encrypt(Bytes(31, 0), iv, {}, {}));
  EXPECT_FALSE(gcmutil::Encrypt(key, Bytes(16, 0), {}, {}));
}

TEST(KeysTest, PairsAgreeAndAreClamped) {
  const KeyPair a = NewKeyPair(), b = NewKeyPair();
  EXPECT_EQ(a.priv[0] & 7, 0);
  EXPECT_EQ(a.priv[31] & 0xc0, 0x40);
  EXPECT_EQ(NewKeyPairFromPrivateKey(a.priv), a);
  EXPECT_EQ(*SharedSecret(a.priv, b.pub), *SharedSecret(b.priv, a.pub));
  EXPECT_FALSE(SharedSecret(a.priv, ByteArray<32>{}));
}

TEST(XEdDSATest, SignaturesVerifyForBothEdwardsSigns) {
  // Enough keys that both signs of the Edwards key occur.
  for (int i = 0; i < 32; ++i) {
    const KeyPair key = NewKeyPair();
    const ByteArray<64> signature = SignXEdDSA(key.priv, ToBytes("message"));
    EXPECT_TRUE(VerifyXEdDSA(key.pub, ToBytes("message"), signature));
    EXPECT_FALSE(VerifyXEdDSA(key.pub, ToBytes("messagf"), signature));
    ByteArray<64> bad = signature;
    bad[5] ^= 0x10;
    EXPECT_FALSE(VerifyXEdDSA(key.pub, ToBytes("message"), bad));
    EXPECT_FALSE(VerifyXEdDSA(NewKeyPair().pub, ToBytes("message"), signature));
  }
}

TEST(KeysTest, SignedPreKeyIsSignedOverTheTypedKey) {
  const KeyPair identity = NewKeyPair();
  const PreKey key = CreateSignedPreKey(identity, 1);
  EXPECT_EQ(key.key_id, 1u);
  ASSERT_TRUE(key.signature);
  EXPECT_TRUE(
      VerifyXEdDSA(identity.pub, Concat({Bytes{kDjbKeyType}, key.pair.pub}), *key.signature));
}

}  // namespace
}  // namespace ostrel::tamsel
