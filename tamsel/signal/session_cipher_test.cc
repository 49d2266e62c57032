/*
 * Runs SessionBuilder and SessionCipher between devices that each hold a MemoryStore, and checks
 * both the plaintexts and the error codes. The fixture lets Alice start a session from Bob's
 * bundle; Bob has none until he receives her first message. Each test of the fixture runs twice,
 * with and without a one-time pre-key in that bundle. Send and Receive make a new cipher for each
 * call, so session state carries over between messages only through the stores.
 */
#include "tamsel/signal/session_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tamsel/signal/errors.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "testing/support/assertions.h"

namespace ostrel::signal {
namespace {

// One device with a store, published keys and a cipher towards its peer.
struct Device {
  Device(std::string name, std::uint32_t registration_id)
      : address{std::move(name), 1}, store(KeyPair::Generate(), registration_id) {
    const KeyPair identity = *store.GetIdentityKeyPair({});
    signed_pre_key.id = 5;
    signed_pre_key.key_pair = KeyPair::Generate();
    signed_pre_key.signature =
        Sign(identity.private_key, signed_pre_key.key_pair.public_key.Serialize());
    store.AddSignedPreKey(signed_pre_key);
    store.AddPreKey({.id = 0, .key_pair = KeyPair::Generate()});
  }

  PreKeyBundle Bundle(bool with_one_time_key) {
    PreKeyBundle bundle{.registration_id = *store.GetLocalRegistrationId({}),
                        .device_id = 1,
                        .signed_pre_key_id = signed_pre_key.id,
                        .signed_pre_key = signed_pre_key.key_pair.public_key,
                        .signed_pre_key_signature = ToBytes(signed_pre_key.signature),
                        .identity_key = store.GetIdentityKeyPair({})->public_key};
    if (with_one_time_key) {
      bundle.pre_key_id = 0;
      // value() throws once key 0 has been used and removed, so later bundles from such a device
      // are asked for without a one-time key.
      bundle.pre_key = store.LoadPreKey({}, 0)->value().key_pair.public_key;
    }
    return bundle;
  }

  Address address;
  MemoryStore store;
  SignedPreKeyRecord signed_pre_key;
};

class SessionCipherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_OK(SessionBuilder(alice_.store, bob_.address).Process({}, bob_.Bundle(GetParam())));
  }

  // Advances the sender's stored chain even when the result is discarded, which is how the tests
  // make skipped messages. The sender must have a session already.
  CiphertextMessage Send(Device& from, const Device& to, std::string_view text) {
    return *SessionCipher(from.store, to.address).Encrypt({}, text);
  }

  Result<Bytes> Receive(Device& at, const Device& from, const CiphertextMessage& message) {
    SessionCipher cipher(at.store, from.address);
    if (message.type == MessageType::kPreKey) {
      TRY_ASSIGN(const PreKeySignalMessage parsed, PreKeySignalMessage::Parse(message.serialized));
      return cipher.Decrypt({}, parsed);
    }
    TRY_ASSIGN(const SignalMessage parsed, SignalMessage::Parse(message.serialized));
    return cipher.Decrypt({}, parsed);
  }

  void ExpectReceived(Device& at, const Device& from, const CiphertextMessage& message,
                      std::string_view text) {
    ASSERT_OK_AND_ASSIGN(const Bytes plaintext, Receive(at, from, message));
    EXPECT_EQ(AsText(plaintext), text);
  }

  Device alice_{"alice", 11};
  Device bob_{"bob", 22};
};

INSTANTIATE_TEST_SUITE_P(OneTimeKey, SessionCipherTest, ::testing::Bool());

TEST_P(SessionCipherTest, PreKeyMessagesUntilTheFirstAnswer) {
  const CiphertextMessage first = Send(alice_, bob_, "one");
  const CiphertextMessage second = Send(alice_, bob_, "two");
  ASSERT_EQ(first.type, MessageType::kPreKey);
  ASSERT_EQ(second.type, MessageType::kPreKey);

  ExpectReceived(bob_, alice_, first, "one");
  // Without a one-time key in the bundle, key 0 stays in Bob's store, and the condition is false
  // whatever HasPreKey returns.
  EXPECT_FALSE(bob_.store.HasPreKey(0) && GetParam()) << "the one-time key is used up";
  // The second carries the same base key, so it finds the session although its key is gone.
  ExpectReceived(bob_, alice_, second, "two");

  const CiphertextMessage answer = Send(bob_, alice_, "three");
  EXPECT_EQ(answer.type, MessageType::kSignal);
  ExpectReceived(alice_, bob_, answer, "three");
  EXPECT_EQ(Send(alice_, bob_, "four").type, MessageType::kSignal);
}

// Of the 48 messages sent in 12 rounds, the 6 that Bob sends in odd rounds arrive at once and 42
// wait for the shuffle. Bob receives nothing during the rounds, so his messages all lie on one
// chain: b1 arrives first and makes Alice step, while the keys of b0 are kept for later.
TEST_P(SessionCipherTest, ReorderedMessagesOverManyRatchetSteps) {
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "hello"), "hello");
  std::vector<std::pair<bool, CiphertextMessage>> held;  // (to Bob, message)
  std::vector<std::string> texts;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string text = fmt::format("a{}-{}", round, i);
      held.emplace_back(true, Send(alice_, bob_, text));
      texts.push_back(text);
    }
    const std::string text = fmt::format("b{}", round);
    held.emplace_back(false, Send(bob_, alice_, text));
    texts.push_back(text);
    // Deliver about half now, so that ratchet steps happen while the rest wait.
    if (round % 2 == 1) {
      ExpectReceived(alice_, bob_, held.back().second, texts.back());
      held.pop_back();
      texts.pop_back();
    }
  }
  std::vector<std::size_t> order(held.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::size_t i : order) {
    auto& [to_bob, message] = held[i];
    if (to_bob) {
      ExpectReceived(bob_, alice_, message, texts[i]);
    } else {
      ExpectReceived(alice_, bob_, message, texts[i]);
    }
  }
}

TEST_P(SessionCipherTest, TamperedAndRepeatedMessagesFailAndLeaveTheSessionUsable) {
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "start"), "start");
  const CiphertextMessage reply = Send(bob_, alice_, "reply");
  ExpectReceived(alice_, bob_, reply, "reply");

  CiphertextMessage message = Send(alice_, bob_, "secret");
  CiphertextMessage tampered = message;
  // One copy is altered ahead of its end, the other in its last byte. Each attempt changes only a
  // copy of the session state, so the untouched message still finds its key afterwards.
  tampered.serialized[tampered.serialized.size() - 12] ^= 1;
  EXPECT_TRUE(test::FailsWith(Receive(bob_, alice_, tampered), kErrInvalidMessage));
  CiphertextMessage bad_mac = message;
  bad_mac.serialized.back() ^= 1;
  EXPECT_TRUE(test::FailsWith(Receive(bob_, alice_, bad_mac), kErrInvalidMessage));

  ExpectReceived(bob_, alice_, message, "secret");
  // The chain is now past this counter and holds no kept key for it, which gives kErrOldCounter
  // and not kErrInvalidMessage.
  EXPECT_TRUE(test::FailsWith(Receive(bob_, alice_, message), kErrOldCounter));
  EXPECT_TRUE(test::FailsWith(Receive(alice_, bob_, reply), kErrOldCounter));
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "after"), "after");
  ExpectReceived(alice_, bob_, Send(bob_, alice_, "back"), "back");
}

TEST_P(SessionCipherTest, RefusesMessagesTooFarAhead) {
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "start"), "start");
  // The first message moved Bob's chain to index 1. Skipping counters 1 to 2000 makes the next one
  // 2001, exactly 2000 ahead, which is still allowed.
  for (std::uint32_t i = 0; i < kMaxForwardJump; ++i) Send(alice_, bob_, "skipped");
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "the furthest allowed"), "the furthest allowed");

  Device carol{"carol", 33};
  ASSERT_OK(SessionBuilder(carol.store, bob_.address).Process({}, bob_.Bundle(false)));
  ExpectReceived(bob_, carol, Send(carol, bob_, "start"), "start");
  // One more is skipped here, counters 1 to 2001, so the last message has counter 2002 and is 2001
  // ahead of index 1.
  for (std::uint32_t i = 0; i <= kMaxForwardJump; ++i) Send(carol, bob_, "skipped");
  EXPECT_TRUE(test::FailsWith(Receive(bob_, carol, Send(carol, bob_, "far")), kErrInvalidMessage));
}

TEST_P(SessionCipherTest, AnArchivedSessionStillDecrypts) {
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "first"), "first");
  const CiphertextMessage late = Send(bob_, alice_, "late");
  // Alice starts over; Bob's message on the old session arrives after that.
  ASSERT_OK(SessionBuilder(alice_.store, bob_.address).Process({}, bob_.Bundle(false)));
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "second"), "second");
  // The new session does not know Bob's old ratchet key, steps on a copy and fails at the MAC.
  // Only then is the archived session tried, and it becomes current again.
  ExpectReceived(alice_, bob_, late, "late");
}

TEST_P(SessionCipherTest, UntrustedIdentitiesAreRefused) {
  // Has the same address as Bob but its own identity key, while SetUp already made Alice trust
  // Bob's.
  Device impostor{"bob", 99};
  EXPECT_TRUE(test::FailsWith(
      SessionBuilder(alice_.store, bob_.address).Process({}, impostor.Bundle(GetParam())),
      kErrUntrustedIdentity));

  // Shows that the refused bundle left Alice's session in place, and makes Bob trust her identity,
  // so that the second device named alice is refused below.
  ExpectReceived(bob_, alice_, Send(alice_, bob_, "hello"), "hello");
  Device other_alice{"alice", 12};
  ASSERT_OK(SessionBuilder(other_alice.store, bob_.address).Process({}, bob_.Bundle(false)));
  EXPECT_TRUE(
      test::FailsWith(Receive(bob_, alice_, Send(other_alice, bob_, "hi")), kErrUntrustedIdentity));
}

TEST(SessionBuilderTest, RefusesABadSignatureOnTheSignedPreKey) {
  Device alice{"alice", 1};
  Device bob{"bob", 2};
  PreKeyBundle bundle = bob.Bundle(true);
  bundle.signed_pre_key_signature[3] ^= 1;
  EXPECT_TRUE(test::FailsWith(SessionBuilder(alice.store, bob.address).Process({}, bundle),
                              kErrInvalidKey));
  // The signature is checked before anything is written, so neither a session nor a usable state
  // is found.
  EXPECT_FALSE(*alice.store.ContainsSession({}, bob.address));
  EXPECT_TRUE(
      test::FailsWith(SessionCipher(alice.store, bob.address).Encrypt({}, "x"), kErrNoSession));
}

}  // namespace
}  // namespace ostrel::signal
