/*
 * Checks that Parse reads back what Create writes, that MACs and signatures verify only with the
 * right keys, and that malformed bytes are refused. The fixture's key pairs are random but stay
 * fixed within a test, and Normal builds its message from them. The malformed cases run through
 * all four parsers.
 */
#include "tamsel/signal/messages.h"

#include <gtest/gtest.h>

#include "tamsel/signal/errors.h"
#include "testing/support/assertions.h"

namespace ostrel::signal {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  // The MAC uses no randomness, so repeated calls in one test give identical bytes, 82 in all: 1 +
  // 35 + 2 + 2 + 34 + 8. The pre-key test relies on this when it compares the inner message with a
  // new one.
  SignalMessage Normal() const {
    return SignalMessage::Create(mac_key_, ratchet_.public_key, 7, 3, Bytes(32, 0xAB),
                                 alice_.public_key, bob_.public_key);
  }

  ByteArray<32> mac_key_{1, 2, 3};
  KeyPair ratchet_ = KeyPair::Generate();
  KeyPair alice_ = KeyPair::Generate();
  KeyPair bob_ = KeyPair::Generate();
};

TEST_F(MessagesTest, NormalMessageRoundTripsAndAuthenticates) {
  const SignalMessage message = Normal();
  EXPECT_EQ(message.serialized()[0], 0x33);
  ASSERT_OK_AND_ASSIGN(const SignalMessage parsed, SignalMessage::Parse(message.serialized()));
  EXPECT_EQ(parsed.ratchet_key(), ratchet_.public_key);
  EXPECT_EQ(parsed.counter(), 7u);
  EXPECT_EQ(parsed.previous_counter(), 3u);
  EXPECT_EQ(parsed.ciphertext(), Bytes(32, 0xAB));
  EXPECT_TRUE(parsed.VerifyMac(mac_key_, alice_.public_key, bob_.public_key));
  // Sender and receiver are swapped: the MAC is bound to the direction as well as to the key.
  EXPECT_FALSE(parsed.VerifyMac(mac_key_, bob_.public_key, alice_.public_key));
}

TEST_F(MessagesTest, PreKeyMessageKeepsKeyIdZero) {
  // The cases tell an id of 0 from no id, which a plain integer defaulting to 0 could not.
  for (const std::optional<std::uint32_t> id :
       {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(),
        std::optional<std::uint32_t>(0xFFFFFF)}) {
    const PreKeySignalMessage message =
        PreKeySignalMessage::Create(42, id, 9, ratchet_.public_key, alice_.public_key, Normal());
    ASSERT_OK_AND_ASSIGN(const PreKeySignalMessage parsed,
                         PreKeySignalMessage::Parse(message.serialized()));
    EXPECT_EQ(parsed.pre_key_id(), id);
    EXPECT_EQ(parsed.registration_id(), 42u);
    EXPECT_EQ(parsed.signed_pre_key_id(), 9u);
    EXPECT_EQ(parsed.base_key(), ratchet_.public_key);
    EXPECT_EQ(parsed.identity_key(), alice_.public_key);
    EXPECT_EQ(parsed.message().serialized(), Normal().serialized());
    EXPECT_EQ(parsed.message().counter(), 7u);
  }
}

TEST_F(MessagesTest, GroupMessagesRoundTrip) {
  const KeyPair signing = KeyPair::Generate();
  const SenderKeyMessage message = SenderKeyMessage::Create(5, 6, Bytes{1, 2}, signing.private_key);
  ASSERT_OK_AND_ASSIGN(const SenderKeyMessage parsed,
                       SenderKeyMessage::Parse(message.serialized()));
  EXPECT_EQ(parsed.key_id(), 5u);
  EXPECT_EQ(parsed.iteration(), 6u);
  EXPECT_TRUE(parsed.VerifySignature(signing.public_key));
  EXPECT_FALSE(parsed.VerifySignature(alice_.public_key));

  // mac_key_ serves here just as a 32-byte chain key.
  const SenderKeyDistributionMessage distribution =
      SenderKeyDistributionMessage::Create(5, 6, mac_key_, signing.public_key);
  ASSERT_OK_AND_ASSIGN(const SenderKeyDistributionMessage back,
                       SenderKeyDistributionMessage::Parse(distribution.serialized()));
  EXPECT_EQ(back.chain_key(), mac_key_);
  EXPECT_EQ(back.signing_key(), signing.public_key);
}

TEST_F(MessagesTest, MalformedMessagesAreInvalid) {
  const Bytes good = Normal().serialized();
  Bytes old_version = good;
  old_version[0] = 0x22;
  Bytes new_version = good;
  // The high half, 4, is the message version and decides; the low half still says 3.
  new_version[0] = 0x43;
  // The cut falls inside the ratchet key, whose length prefix still says 33.
  Bytes truncated(good.begin(), good.begin() + 20);
  // A version byte, a ciphertext field and a MAC, but no counter or ratchet key.
  Bytes fields_missing{0x33, 0x22, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  // A length that runs past the end.
  Bytes overlong{0x33, 0x22, 0x7F, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  // A group, which no message uses.
  Bytes group{0x33, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8};

  // Bytes{0x33} is too short for a message with a trailer; for the two without one it passes the
  // length check and fails on missing fields.
  for (const Bytes& bytes : {Bytes(), Bytes{0x33}, old_version, new_version, truncated,
                             fields_missing, overlong, group}) {
    EXPECT_TRUE(test::FailsWith(SignalMessage::Parse(bytes), kErrInvalidMessage));
    // Only failure is asked of the other three, not a particular code, since each may give up at a
    // different point.
    EXPECT_FALSE(PreKeySignalMessage::Parse(bytes));
    EXPECT_FALSE(SenderKeyMessage::Parse(bytes));
    EXPECT_FALSE(SenderKeyDistributionMessage::Parse(bytes));
  }
}

}  // namespace
}  // namespace ostrel::signal
