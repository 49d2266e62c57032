// Our protocol code against libsignal-protocol-c, in both roles.

#include "testing/signal_peer/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tamsel/signal/errors.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/memory_store.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"

namespace ostrel::signal_peer {
namespace {

using signal::Address;
using signal::CiphertextMessage;
using signal::MessageType;

// Our side of a conversation with a peer at `remote`.
class Ours {
 public:
  explicit Ours(std::uint32_t registration_id)
      : store_(signal::KeyPair::Generate(), registration_id) {
    signed_pre_key_.id = 7;
    signed_pre_key_.key_pair = signal::KeyPair::Generate();
    // The signature covers the serialised public key and is made with the identity's private key,
    // so whoever receives the bundle can check it against the identity_key sent alongside.
    signed_pre_key_.signature = signal::Sign(store_.GetIdentityKeyPair({})->private_key,
                                             signed_pre_key_.key_pair.public_key.Serialize());
    store_.AddSignedPreKey(signed_pre_key_);
  }

  // With an id, a new key pair goes into the store under that id before its public half is handed
  // out, because the private half must be found when the first message names it. Without an id,
  // pre_key_id and pre_key stay unset and the bundle offers the signed pre-key alone.
  signal::PreKeyBundle Bundle(std::optional<std::uint32_t> one_time_key_id) {
    signal::PreKeyBundle bundle{.registration_id = *store_.GetLocalRegistrationId({}),
                                .device_id = 1,
                                .signed_pre_key_id = signed_pre_key_.id,
                                .signed_pre_key = signed_pre_key_.key_pair.public_key,
                                .signed_pre_key_signature = ToBytes(signed_pre_key_.signature),
                                .identity_key = identity()};
    if (one_time_key_id) {
      const signal::KeyPair pair = signal::KeyPair::Generate();
      store_.AddPreKey({.id = *one_time_key_id, .key_pair = pair});
      bundle.pre_key_id = one_time_key_id;
      bundle.pre_key = pair.public_key;
    }
    return bundle;
  }

  signal::PublicKey identity() { return store_.GetIdentityKeyPair({})->public_key; }
  signal::MemoryStore& store() { return store_; }

  CiphertextMessage Encrypt(const Address& remote, std::string_view text) {
    return test::Must(signal::SessionCipher(store_, remote).Encrypt({}, text));
  }

  // The two message types have different wire formats, so the type picks the parser and, through
  // it, the overload of Decrypt. A parse error comes back as the result just as a decryption error
  // does, which lets tests treat both alike.
  Result<Bytes> Decrypt(const Address& remote, const CiphertextMessage& message) {
    signal::SessionCipher cipher(store_, remote);
    if (message.type == MessageType::kPreKey) {
      TRY_ASSIGN(const auto parsed, signal::PreKeySignalMessage::Parse(message.serialized));
      return cipher.Decrypt({}, parsed);
    }
    TRY_ASSIGN(const auto parsed, signal::SignalMessage::Parse(message.serialized));
    return cipher.Decrypt({}, parsed);
  }

 private:
  signal::MemoryStore store_;
  signal::SignedPreKeyRecord signed_pre_key_;
};

// Each side files its session under the other's address: our calls pass kTheirs and the peer's
// calls pass kOurs.
const Address kOurs{"ours", 1};
const Address kTheirs{"theirs", 1};

void ExpectText(const Result<Bytes>& plaintext, std::string_view text) {
  ASSERT_OK(plaintext);
  EXPECT_EQ(AsText(*plaintext), text);
}

// A long exchange in which each side sends bursts and the other receives them shuffled, half of
// them only after it has answered, so that both sides step their ratchets many times with keys
// kept for skipped messages.
void Converse(Ours& ours, Peer& theirs, std::uint32_t seed) {
  // The seed is fixed by the caller, so a failing order of delivery can be repeated.
  std::mt19937 random(seed);
  std::vector<std::pair<std::string, CiphertextMessage>> to_them, to_us;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 4; ++i) {
      std::string text = fmt::format("ours {} {}", round, i);
      // The text travels with its ciphertext, since after shuffling the position no longer tells
      // what a message should say.
      to_them.emplace_back(text, ours.Encrypt(kTheirs, text));
      text = fmt::format("theirs {} {}", round, i);
      to_us.emplace_back(text, theirs.Encrypt(kOurs, ByteView(text)));
    }
    // The queues still hold messages left from earlier rounds, so these are mixed in too and may
    // wait several rounds before being read.
    std::shuffle(to_them.begin(), to_them.end(), random);
    std::shuffle(to_us.begin(), to_us.end(), random);
    // Both queues have the same length here, so one limit serves both. Round 0 has 4 and keeps 2,
    // round 1 has 6 and keeps 3, and later rounds have 7 and keep 3; the last keeps none, so every
    // message is read in the end.
    const std::size_t keep = round == 9 ? 0 : to_them.size() / 2;
    while (to_them.size() > keep) {
      ExpectText(theirs.Decrypt(kOurs, to_them.back().second), to_them.back().first);
      to_them.pop_back();
    }
    while (to_us.size() > keep) {
      ExpectText(ours.Decrypt(kTheirs, to_us.back().second), to_us.back().first);
      to_us.pop_back();
    }
  }
}

// The parameter says whether the bundle carries a one-time key, so each test runs with and without
// one.
class PeerSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  std::optional<std::uint32_t> OneTimeKeyId() const {
    // The id is 0 on purpose of coverage: it is a real id, distinct from nullopt, and must not be
    // taken for a missing one.
    return GetParam() ? std::optional<std::uint32_t>(0) : std::nullopt;
  }

  Ours ours_{101};
  Peer theirs_{202};
};

INSTANTIATE_TEST_SUITE_P(OneTimeKey, PeerSessionTest, ::testing::Bool());

TEST_P(PeerSessionTest, WeStartTheSession) {
  ASSERT_OK(
      signal::SessionBuilder(ours_.store(), kTheirs).Process({}, theirs_.Bundle(OneTimeKeyId())));
  const CiphertextMessage first = ours_.Encrypt(kTheirs, "first");
  // Both messages are made before any answer, and the second is delivered first. It therefore has
  // to set up the receiver's session by itself, and the first must then be read with a key kept
  // for a skipped message.
  const CiphertextMessage second = ours_.Encrypt(kTheirs, "second");
  ASSERT_EQ(first.type, MessageType::kPreKey);
  ExpectText(theirs_.Decrypt(kOurs, second), "second");
  ExpectText(theirs_.Decrypt(kOurs, first), "first");
  // With a one-time key, this shows that reading the first messages removed it. Without one, id 0
  // was never created and the check holds trivially.
  EXPECT_FALSE(theirs_.HasPreKey(0));
  Converse(ours_, theirs_, 1);
}

TEST_P(PeerSessionTest, TheyStartTheSession) {
  theirs_.ProcessBundle(kOurs, ours_.Bundle(OneTimeKeyId()));
  const CiphertextMessage first = theirs_.Encrypt(kOurs, ByteView("first"));
  const CiphertextMessage second = theirs_.Encrypt(kOurs, ByteView("second"));
  ASSERT_EQ(first.type, MessageType::kPreKey);
  ExpectText(ours_.Decrypt(kTheirs, second), "second");
  ExpectText(ours_.Decrypt(kTheirs, first), "first");
  EXPECT_FALSE(ours_.store().HasPreKey(0));
  Converse(ours_, theirs_, 2);
}

TEST_P(PeerSessionTest, TamperedOrRepeatedMessagesFailAndTheSessionGoesOn) {
  theirs_.ProcessBundle(kOurs, ours_.Bundle(OneTimeKeyId()));
  ExpectText(ours_.Decrypt(kTheirs, theirs_.Encrypt(kOurs, ByteView("hello"))), "hello");
  // The answer matters: until the peer has read one, it keeps sending pre-key messages, and the
  // type check below would fail.
  ExpectText(theirs_.Decrypt(kOurs, ours_.Encrypt(kTheirs, "hi")), "hi");

  const CiphertextMessage message = theirs_.Encrypt(kOurs, ByteView("payload"));
  ASSERT_EQ(message.type, MessageType::kSignal);
  for (std::size_t at :
       {message.serialized.size() - 1, message.serialized.size() - 12, std::size_t{5}}) {
    // Each attempt starts from a fresh copy, so exactly one bit differs from the real message.
    CiphertextMessage tampered = message;
    tampered.serialized[at] ^= 0x01;
    EXPECT_FALSE(ours_.Decrypt(kTheirs, tampered)) << "byte " << at;
  }
  // The untouched message must still open after three failed attempts, so a failure may not use up
  // its key or alter the stored session. Reading it again then fails because the key is spent.
  ExpectText(ours_.Decrypt(kTheirs, message), "payload");
  EXPECT_TRUE(test::FailsWith(ours_.Decrypt(kTheirs, message), signal::kErrOldCounter));
  Converse(ours_, theirs_, 3);
}

TEST(PeerTest, SignaturesVerifyBothWays) {
  Peer theirs(1);
  Ours ours(2);
  const signal::KeyPair our_key = signal::KeyPair::Generate();
  for (const std::string_view message : {"", "a", "a longer message to sign"}) {
    const Bytes their_signature = theirs.Sign(message);
    EXPECT_TRUE(signal::Verify(theirs.identity(), message, their_signature));
    // The same signature is also tried under a key that did not make it, so a Verify that accepted
    // everything would not pass.
    EXPECT_FALSE(signal::Verify(ours.identity(), message, their_signature));

    const ByteArray<64> our_signature = signal::Sign(our_key.private_key, message);
    EXPECT_TRUE(theirs.Verify(our_key.public_key, message, our_signature));
    EXPECT_FALSE(theirs.Verify(theirs.identity(), message, our_signature));
  }
}

class PeerGroupTest : public ::testing::Test {
 protected:
  Result<Bytes> OurDecrypt(const signal::SenderKeyName& name, ByteView bytes) {
    TRY_ASSIGN(const auto message, signal::SenderKeyMessage::Parse(bytes));
    return signal::GroupCipher(ours_.store(), name).Decrypt({}, message);
  }

  Ours ours_{1};
  Peer theirs_{2};
  const signal::SenderKeyName our_key_{"group", kOurs};
  const signal::SenderKeyName their_key_{"group", kTheirs};
};

TEST_F(PeerGroupTest, TheyReadOurGroupMessages) {
  ASSERT_OK_AND_ASSIGN(const auto distribution,
                       signal::GroupSessionBuilder(ours_.store()).Create({}, our_key_));
  // The peer gets the distribution message as it stood before the first encryption, so its copy of
  // the chain reaches back to m0.
  theirs_.ProcessGroupSession(our_key_, distribution.serialized());
  std::vector<Bytes> messages;
  messages.reserve(30);
  signal::GroupCipher cipher(ours_.store(), our_key_);
  for (int i = 0; i < 30; ++i)
    messages.push_back(test::Must(cipher.Encrypt({}, fmt::format("m{}", i))));
  // Reading m29 first makes the peer step through the whole chain and keep the keys for m0 to m28;
  // the other four are then opened from those kept keys, out of order.
  for (int i : {29, 0, 14, 15, 1})
    ExpectText(theirs_.GroupDecrypt(our_key_, messages[i]), fmt::format("m{}", i));
}

TEST_F(PeerGroupTest, WeReadTheirGroupMessages) {
  const Bytes distribution = theirs_.CreateGroupSession(their_key_);
  ASSERT_OK_AND_ASSIGN(const auto parsed,
                       signal::SenderKeyDistributionMessage::Parse(distribution));
  ASSERT_OK(signal::GroupSessionBuilder(ours_.store()).Process({}, their_key_, parsed));
  std::vector<Bytes> messages;
  messages.reserve(30);
  for (int i = 0; i < 30; ++i) {
    messages.push_back(theirs_.GroupEncrypt(their_key_, ByteView(fmt::format("m{}", i))));
  }
  for (int i : {29, 0, 14, 15, 1})
    ExpectText(OurDecrypt(their_key_, messages[i]), fmt::format("m{}", i));
  EXPECT_TRUE(test::FailsWith(OurDecrypt(their_key_, messages[14]), signal::kErrOldCounter));
  // Message 20 has not been read yet, so the failure cannot come from a spent key. The flipped
  // byte lies just before the 64-byte signature at the end, which makes the signature check fail.
  // The genuine m20 must still open afterwards, so a forgery costs the reader nothing.
  Bytes forged = messages[20];
  forged[forged.size() - 70] ^= 1;
  EXPECT_TRUE(test::FailsWith(OurDecrypt(their_key_, forged), signal::kErrInvalidMessage));
  ExpectText(OurDecrypt(their_key_, messages[20]), "m20");
}

}  // namespace
}  // namespace ostrel::signal_peer
