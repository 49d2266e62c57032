/*
 * Checks the stored JSON form against literal text, against malformed input and in live sessions.
 * The tests with literal text use made-up keys, so the expected strings can be put together
 * exactly. The others generate keys and therefore compare a text with its own re-encoding, or a
 * decrypted message with what was sent. JsonStore brings the conversion into the session test,
 * where a value lost in JSON could surface as a failed decryption.
 */
#include "tamsel/signal/record_json.h"

#include <gtest/gtest.h>

#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
#include "testing/support/assertions.h"

namespace ostrel::signal {
namespace {

// Not a generated key, which is enough where keys are only encoded and decoded. A different fill
// for each member makes a mix-up of two members show in the text.
PublicKey KeyOf(std::uint8_t fill) {
  ByteArray<32> key;
  key.fill(fill);
  return PublicKey(key);
}

TEST(RecordJsonTest, WritesTheStoredForm) {
  SessionState state;
  state.local_identity_public = KeyOf(1);
  state.local_registration_id = 7;
  // No pre_key_id is set, which must appear as Value 0 with IsEmpty true.
  state.pending_pre_key = PendingPreKey{.signed_pre_key_id = 2, .base_key = KeyOf(3)};
  state.remote_identity_public = KeyOf(4);
  // The private key is present but all zeros, so it must be written as Base64 and not as null.
  state.sender_chain = Chain{.sender_ratchet_key = KeyOf(5),
                             .sender_ratchet_private = ByteArray<32>{},
                             .chain_key = {.index = 9}};
  state.session_version = 3;
  const std::string a = Base64(KeyOf(1).Serialize());
  const std::string zeros = Base64(ByteArray<32>{});
  // The whole text is compared, which pins member order, nulls and the lack of whitespace as well
  // as the values.
  const std::string expected =
      R"({"SessionState":{"LocalIdentityPublic":")" + a +
      R"(","LocalRegistrationID":7,"NeedsRefresh":false,"PendingKeyExchange":null,)"
      R"("PendingPreKey":{"PreKeyID":{"Value":0,"IsEmpty":true},"SignedPreKeyID":2,"BaseKey":")" +
      Base64(KeyOf(3).Serialize()) +
      R"("},"PreviousCounter":0,"ReceiverChains":[],"RemoteIdentityPublic":")" +
      Base64(KeyOf(4).Serialize()) + R"(","RemoteRegistrationID":0,"RootKey":")" + zeros +
      R"(","SenderBaseKey":null,"SenderChain":{"SenderRatchetKeyPublic":")" +
      Base64(KeyOf(5).Serialize()) + R"(","SenderRatchetKeyPrivate":")" + zeros +
      R"(","ChainKey":{"Key":")" + zeros +
      R"(","Index":9},"MessageKeys":[]},"SessionVersion":3},"PreviousStates":[]})";
  EXPECT_EQ(EncodeSessionRecord(SessionRecord(state, {})), expected);

  // Decoding the literal and encoding it again must give the same text, so a member that the
  // decoder ignored would show if its value here differs from the default.
  ASSERT_OK_AND_ASSIGN(const SessionRecord back, DecodeSessionRecord(expected));
  EXPECT_FALSE(back.fresh());
  EXPECT_EQ(EncodeSessionRecord(back), expected);
  EXPECT_FALSE(back.state().pending_pre_key->pre_key_id.has_value());
}

// The counterpart of the missing id above: with IsEmpty false, Value 0 is a real id. Lists and
// objects given as null must read as empty, and members left out as defaults.
TEST(RecordJsonTest, ReadsNullsAndKeyIdZero) {
  const std::string text =
      R"({"SessionState":{"PendingPreKey":{"PreKeyID":{"Value":0,"IsEmpty":false},)"
      R"("SignedPreKeyID":1,"BaseKey":")" +
      Base64(KeyOf(3).Serialize()) +
      R"("},"ReceiverChains":null,"SenderChain":null},"PreviousStates":null})";
  ASSERT_OK_AND_ASSIGN(const SessionRecord record, DecodeSessionRecord(text));
  EXPECT_EQ(record.state().pending_pre_key->pre_key_id, 0u);
  EXPECT_TRUE(record.state().receiver_chains.empty());
  EXPECT_FALSE(record.state().Usable());
  EXPECT_TRUE(record.previous_states().empty());

  ASSERT_OK_AND_ASSIGN(const SenderKeyRecord empty,
                       DecodeSenderKeyRecord(R"({"SenderKeyStates":null})"));
  EXPECT_TRUE(empty.empty());
}

TEST(RecordJsonTest, SenderKeysRoundTrip) {
  MemoryStore store(KeyPair::Generate(), 1);
  const SenderKeyName name{"group", {"me", 1}};
  ASSERT_OK(GroupSessionBuilder(store).Create({}, name));
  GroupCipher cipher(store, name);
  ASSERT_OK(cipher.Encrypt({}, "one"));
  SenderKeyRecord record = *store.LoadSenderKey({}, name);
  // Added by hand so that the list of message keys is not empty. The expected prefix has iteration
  // 4 as the first entry.
  record.states.front().message_keys.push_back({.iteration = 4, .iv = {1}, .seed = {2}});
  const std::string text = EncodeSenderKeyRecord(record);
  EXPECT_TRUE(text.starts_with(R"({"SenderKeyStates":[{"Keys":[{"Iteration":4,"IV":")")) << text;
  ASSERT_OK_AND_ASSIGN(const SenderKeyRecord back, DecodeSenderKeyRecord(text));
  // Compares texts, which covers each member the encoder writes.
  EXPECT_EQ(EncodeSenderKeyRecord(back), text);
  EXPECT_TRUE(back.states.front().signing_key_private.has_value());
}

TEST(RecordJsonTest, RefusesWhatIsNoRecord) {
  // The inputs fail at different steps: text that is not JSON, values that are not objects, a root
  // key of three bytes instead of 32, a negative number where an unsigned one is due, and
  // characters outside Base64.
  for (std::string_view text :
       {"", "not json", "[]", R"({"SessionState":5})", R"({"SessionState":{"RootKey":"AAAA"}})",
        R"({"SessionState":{"LocalRegistrationID":-1}})",
        R"({"SessionState":{"SenderChain":{"SenderRatchetKeyPublic":"%%"}}})"}) {
    EXPECT_FALSE(DecodeSessionRecord(text)) << text;
  }
  // A null public signing key is refused, though the private one may be null.
  EXPECT_FALSE(DecodeSenderKeyRecord(R"({"SenderKeyStates":[{"SigningKeyPublic":null}]})"));
}

// A session that goes through its stored form after every message keeps working, and the
// archived states, skipped keys and sender keys come back as they were.
class JsonStore : public MemoryStore {
 public:
  using MemoryStore::MemoryStore;

  // Hands the decoded copy, not the original, to MemoryStore, so later steps of the session work
  // from what came through JSON.
  Result<void> StoreSession(const Context& ctx, const Address& address,
                            const SessionRecord& record) override {
    const std::string text = EncodeSessionRecord(record);
    TRY_ASSIGN(const SessionRecord back, DecodeSessionRecord(text));
    // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a
    // Result.
    EXPECT_EQ(EncodeSessionRecord(back), text);
    return MemoryStore::StoreSession(ctx, address, back);
  }
};

// The two message types have parsers and Decrypt overloads of their own, so the type must be
// checked before the bytes are parsed.
Result<Bytes> Decrypt(SessionCipher& cipher, const CiphertextMessage& message) {
  if (message.type == MessageType::kPreKey) {
    TRY_ASSIGN(const PreKeySignalMessage parsed, PreKeySignalMessage::Parse(message.serialized));
    return cipher.Decrypt({}, parsed);
  }
  TRY_ASSIGN(const SignalMessage parsed, SignalMessage::Parse(message.serialized));
  return cipher.Decrypt({}, parsed);
}

TEST(RecordJsonTest, SessionsSurviveTheirStoredForm) {
  JsonStore alice(KeyPair::Generate(), 1);
  JsonStore bob(KeyPair::Generate(), 2);
  const KeyPair signed_pre_key = KeyPair::Generate();
  // Signs the serialized form of the pre-key with the identity key that the bundle names, so that
  // the signature belongs to that identity.
  const ByteArray<64> signature =
      Sign(bob.GetIdentityKeyPair({})->private_key, signed_pre_key.public_key.Serialize());
  bob.AddSignedPreKey({.id = 1, .key_pair = signed_pre_key, .signature = signature});
  const PreKeyBundle bundle{.registration_id = 2,
                            .signed_pre_key_id = 1,
                            .signed_pre_key = signed_pre_key.public_key,
                            .signed_pre_key_signature = ToBytes(signature),
                            .identity_key = bob.GetIdentityKeyPair({})->public_key};
  ASSERT_OK(SessionBuilder(alice, {"bob", 1}).Process({}, bundle));
  SessionCipher to_bob(alice, {"bob", 1});
  SessionCipher to_alice(bob, {"alice", 1});
  std::vector<CiphertextMessage> skipped;
  for (int i = 0; i < 5; ++i) {
    // Encrypted before the ping but held back, so the ping arrives with a gap before it and the
    // skipped message's key has to be kept. The pong then turns the ratchet, which spreads the
    // held messages over several chains.
    skipped.push_back(*to_bob.Encrypt({}, "skipped"));
    ASSERT_OK(Decrypt(to_alice, *to_bob.Encrypt({}, "ping")));
    ASSERT_OK(Decrypt(to_bob, *to_alice.Encrypt({}, "pong")));
  }
  // By now the kept keys have been through JSON on each later store, and each held message must
  // still decrypt.
  for (const CiphertextMessage& message : skipped) {
    ASSERT_OK_AND_ASSIGN(const Bytes plaintext, Decrypt(to_alice, message));
    EXPECT_EQ(AsText(plaintext), "skipped");
  }
}

}  // namespace
}  // namespace ostrel::signal
