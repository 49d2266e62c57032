/*
 * Exercises group encryption between two in-memory stores, one sending and one receiving. Setup
 * creates the sender's key and hands its announcement to the receiver in serialised form, so
 * parsing is covered as well. Each send moves the sender's chain on by one and each successful
 * receipt updates the receiver's record, so the order of calls within a test matters.
 */
#include "tamsel/signal/group_cipher.h"

#include <gtest/gtest.h>

#include "tamsel/signal/errors.h"
#include "tamsel/signal/memory_store.h"
#include "testing/support/assertions.h"

namespace ostrel::signal {
namespace {

class GroupCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(const SenderKeyDistributionMessage created,
                         GroupSessionBuilder(alice_).Create({}, name_));
    ASSERT_OK_AND_ASSIGN(distribution_, SenderKeyDistributionMessage::Parse(created.serialized()));
    ASSERT_OK(GroupSessionBuilder(bob_).Process({}, name_, *distribution_));
  }

  // A message's iteration equals the number of earlier sends in the same test, starting at 0.
  Bytes Send(std::string_view text) { return *GroupCipher(alice_, name_).Encrypt({}, text); }

  Result<Bytes> Receive(ByteView serialised) {
    TRY_ASSIGN(const SenderKeyMessage message, SenderKeyMessage::Parse(serialised));
    return GroupCipher(bob_, name_).Decrypt({}, message);
  }

  void ExpectReceived(ByteView serialised, std::string_view text) {
    ASSERT_OK_AND_ASSIGN(const Bytes plaintext, Receive(serialised));
    EXPECT_EQ(AsText(plaintext), text);
  }

  MemoryStore alice_{KeyPair::Generate(), 1};
  MemoryStore bob_{KeyPair::Generate(), 2};
  SenderKeyName name_{"123@g.us", {"alice", 1}};
  // Empty until SetUp; kept so that a test can deliver the same announcement twice.
  std::optional<SenderKeyDistributionMessage> distribution_;
};

TEST_F(GroupCipherTest, DecryptsInAnyOrderAndOnlyOnce) {
  std::vector<Bytes> messages;
  messages.reserve(20);
  for (int i = 0; i < 20; ++i) messages.push_back(Send(fmt::format("m{}", i)));
  // Message 5 moves the chain from 0 to 6 and keeps keys 0 to 4; message 19 keeps 6 to 18. The
  // others are then served from the kept keys.
  for (int i : {5, 0, 19, 3, 4, 1, 2}) ExpectReceived(messages[i], fmt::format("m{}", i));
  for (int i : {5, 0, 19}) EXPECT_TRUE(test::FailsWith(Receive(messages[i]), kErrOldCounter));
  ExpectReceived(messages[10], "m10");
}

TEST_F(GroupCipherTest, ARepeatedDistributionDoesNotWindTheChainBack) {
  const Bytes first = Send("first");
  ExpectReceived(first, "first");
  ASSERT_OK(GroupSessionBuilder(bob_).Process({}, name_, *distribution_));
  // The receiver's chain still stands at 1. Had the announcement replaced the state, it would be
  // back at 0 and the message would decrypt again.
  EXPECT_TRUE(test::FailsWith(Receive(first), kErrOldCounter));
  // Creating again gives the same key, where it now stands.
  ASSERT_OK_AND_ASSIGN(const SenderKeyDistributionMessage again,
                       GroupSessionBuilder(alice_).Create({}, name_));
  EXPECT_EQ(again.key_id(), distribution_->key_id());
  EXPECT_EQ(again.iteration(), 1u);
}

TEST_F(GroupCipherTest, BadSignaturesAndUnknownSendersFail) {
  Bytes message = Send("hello");
  Bytes forged = message;
  // The signature is at the end, so this flips a bit in the last byte before it.
  forged[forged.size() - SenderKeyMessage::kSignatureSize - 1] ^= 1;  // in the ciphertext
  EXPECT_TRUE(test::FailsWith(Receive(forged), kErrInvalidMessage));
  // The intact message still decrypts, which shows that the forged one did not use up its key.
  ExpectReceived(message, "hello");

  const SenderKeyName stranger{"123@g.us", {"carol", 1}};
  // Records are kept by group and sender together, so the known group does not help an unknown
  // sender.
  EXPECT_TRUE(test::FailsWith(GroupCipher(bob_, stranger).Encrypt({}, "x"), kErrNoSenderKey));
  ASSERT_OK_AND_ASSIGN(const SenderKeyMessage parsed, SenderKeyMessage::Parse(Send("again")));
  EXPECT_TRUE(test::FailsWith(GroupCipher(bob_, stranger).Decrypt({}, parsed), kErrNoSenderKey));
  // Bob holds Alice's key, but cannot send with it.
  EXPECT_TRUE(test::FailsWith(GroupCipher(bob_, name_).Encrypt({}, "x"), kErrNoSenderKey));
}

TEST_F(GroupCipherTest, RefusesMessagesTooFarAhead) {
  // Sends iterations 0 to kMaxForwardJump, so the next message is exactly one beyond the limit for
  // a receiver still at 0.
  for (std::uint32_t i = 0; i <= kMaxForwardJump; ++i) Send("skipped");
  EXPECT_TRUE(test::FailsWith(Receive(Send("far")), kErrInvalidMessage));
}

}  // namespace
}  // namespace ostrel::signal
