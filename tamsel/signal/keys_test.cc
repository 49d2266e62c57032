/*
 * Exercises key agreement, signatures and key decoding with freshly generated pairs, so the checks
 * state properties that hold for whatever pair comes up rather than fixed outputs. Refusals are
 * tested beside the successes, by error code where the call returns a Result and by false where it
 * is Verify.
 */
#include "tamsel/signal/keys.h"

#include <gtest/gtest.h>

#include "tamsel/signal/errors.h"
#include "testing/support/assertions.h"

namespace ostrel::signal {
namespace {

TEST(KeysTest, AgreementIsSymmetric) {
  const KeyPair alice = KeyPair::Generate();
  const KeyPair bob = KeyPair::Generate();
  ASSERT_OK_AND_ASSIGN(const auto one, Agree(bob.public_key, alice.private_key));
  ASSERT_OK_AND_ASSIGN(const auto two, Agree(alice.public_key, bob.private_key));
  EXPECT_EQ(one, two);
  // Agree has to report the refused key as an error, so that no shared secret comes out of it.
  EXPECT_TRUE(test::FailsWith(Agree(PublicKey(), alice.private_key), kErrInvalidKey));
}

TEST(KeysTest, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  // Many keys, so that both signs of the Edwards key are met.
  for (int i = 0; i < 32; ++i) {
    const KeyPair pair = KeyPair::Generate();
    const ByteArray<64> signature = Sign(pair.private_key, "message");
    EXPECT_TRUE(Verify(pair.public_key, "message", signature));
    // One letter differs, so the signature must not carry over to a near-identical message.
    EXPECT_FALSE(Verify(pair.public_key, "messagf", signature));
    EXPECT_FALSE(Verify(KeyPair::Generate().public_key, "message", signature));
    ByteArray<64> tampered = signature;
    tampered[10] ^= 1;
    EXPECT_FALSE(Verify(pair.public_key, "message", tampered));
    EXPECT_FALSE(Verify(pair.public_key, "message", ByteView(signature).first(63)));
  }
}

TEST(KeysTest, DecodeWantsTheTypedForm) {
  const KeyPair pair = KeyPair::Generate();
  const Bytes serialised = pair.public_key.Serialize();
  ASSERT_EQ(serialised.size(), 33u);
  ASSERT_OK_AND_ASSIGN(const PublicKey decoded, PublicKey::Decode(serialised));
  EXPECT_EQ(decoded, pair.public_key);

  Bytes wrong_type = serialised;
  wrong_type[0] = 0x06;
  EXPECT_TRUE(test::FailsWith(PublicKey::Decode(wrong_type), kErrInvalidKey));
  // The bare 32 bytes lack the type byte: Decode refuses them, while DecodeLenient below takes the
  // same bytes and yields an equal key.
  EXPECT_TRUE(test::FailsWith(PublicKey::Decode(pair.public_key.bytes()), kErrInvalidKey));
  ASSERT_OK_AND_ASSIGN(const PublicKey bare, PublicKey::DecodeLenient(pair.public_key.bytes()));
  EXPECT_EQ(bare, pair.public_key);
}

}  // namespace
}  // namespace ostrel::signal
