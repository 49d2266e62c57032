/*
 * Runs message secrets from both ends of a chat. Each side owns an in-memory store seeded with the
 * same secret for message "POLL", so what one side encrypts the other can open without a network.
 * Poll votes are also opened with a key and additional data built by hand, which pins the format
 * and not just the round trip. Further tests cover reading the original sender from a message key,
 * the selectable count of a new poll and the encrypted kinds that are refused.
 */
#include "tamsel/messaging/message_secrets.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tamsel/connection/errors.h"
#include "tamsel/crypto/cipher.h"
#include "testing/support/assertions.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

// The parse result is dereferenced unchecked, so the text must be a JID that parses.
JID J(std::string_view text) { return *ParseJID(text); }

// Secrets by message id only, each with the sender form it was stored under.
class FakeSecretStore : public MsgSecretStore {
 public:
  Result<void> PutMessageSecrets(const Context&, const std::vector<MessageSecretInsert>&) override {
    return {};
  }
  Result<void> PutMessageSecret(const Context&, const JID&, const JID& sender,
                                const std::string& id, ByteView secret) override {
    rows[id] = {.secret = ToBytes(secret), .sender = sender};
    return {};
  }
  // An unknown id is a success with an empty secret, not an error. The reaction test needs this to
  // get kErrOriginalMessageSecretNotFound for "OTHER".
  Result<MessageSecret> GetMessageSecret(const Context&, const JID&, const JID&,
                                         const std::string& id) override {
    const auto found = rows.find(id);
    return found == rows.end() ? MessageSecret{} : found->second;
  }
  std::map<std::string, MessageSecret> rows;
};

const Bytes kSecret(32, 7);
const JID kAuthor = J("100@s.whatsapp.net");
const JID kVoter = J("200@s.whatsapp.net");

// The store is declared before the secrets built on it, because members are constructed in
// declaration order.
struct Side {
  explicit Side(OwnAddresses own) : secrets(store, [own] { return own; }) {
    EXPECT_OK(store.PutMessageSecret({}, {}, kAuthor, "POLL", kSecret));
  }
  FakeSecretStore store;
  MessageSecrets secrets;
};

MessageInfo Info(JID chat, JID sender, std::string id, bool from_me = false) {
  MessageInfo info;
  info.source.chat = chat;
  info.source.sender = sender;
  info.source.is_from_me = from_me;
  info.id = std::move(id);
  return info;
}

TEST(MessageSecretsTest, PollVoteKeyBindsIdsAndSendersAndRoundTrips) {
  Side voter({.id = J("200:3@s.whatsapp.net"), .lid = J("20@lid")});
  Side author({.id = J("100:1@s.whatsapp.net")});
  const MessageInfo poll = Info(kAuthor, J("100:1@s.whatsapp.net"), "POLL");
  // The voter is device 3 and the poll's sender device 1, yet the key derived below holds plain
  // 200@ and 100@: device numbers must not enter the derivation.
  auto [vote_message, built] = voter.secrets.BuildPollVote({}, poll, {"yes", "no"});
  ASSERT_OK(built);
  const auto& update = vote_message.pollupdatemessage();

  // The key and additional data, derived independently.
  const Bytes key = HkdfSha256(
      kSecret, {}, Concat({"POLL", "100@s.whatsapp.net", "200@s.whatsapp.net", "Poll Vote"}), 32);
  // The zero byte needs its explicit length; as a plain C string it would be read as empty and the
  // separator would vanish.
  const Bytes additional = Concat({"POLL", std::string_view("\0", 1), "200@s.whatsapp.net"});
  auto opened =
      gcmutil::Decrypt(key, update.vote().enciv(), update.vote().encpayload(), additional);
  ASSERT_OK(opened);

  WAWebProtobufsE2E::Message received = vote_message;
  // "V1" is the id of the message carrying the vote. The key is bound to the poll's id, which the
  // author's side takes from the vote itself.
  auto vote =
      author.secrets.DecryptPollVote({}, Info(kVoter, J("200:3@s.whatsapp.net"), "V1"), received);
  ASSERT_OK(vote);
  ASSERT_EQ(vote->selectedoptions_size(), 2);
  EXPECT_EQ(vote->selectedoptions(0), ToString(Sha256("yes")));

  // One flipped bit at the end breaks the GCM authentication. Only the copy is changed, so
  // vote_message stays intact for the last check.
  received.mutable_pollupdatemessage()->mutable_vote()->mutable_encpayload()->back() ^= 1;
  EXPECT_TRUE(
      author.secrets.DecryptPollVote({}, Info(kVoter, J("200:3@s.whatsapp.net"), "V1"), received)
          .error()
          .text()
          .starts_with("failed to decrypt poll vote: failed to decrypt secret message"));
  // The vote was made for "POLL" by the voter; as someone else's it does not open.
  EXPECT_FALSE(
      author.secrets.DecryptPollVote({}, Info(kVoter, J("300@s.whatsapp.net"), "V1"), vote_message)
          .has_value());
}

TEST(MessageSecretsTest, ReactionsRoundTripWithTheirKeyTakenOutInTheClear) {
  Side reactor({.id = J("200@s.whatsapp.net"), .lid = J("20:4@lid")});
  Side author({.id = J("100@s.whatsapp.net")});
  WAWebProtobufsE2E::ReactionMessage reaction;
  reaction.set_text("👍");
  reaction.mutable_key()->set_id("POLL");
  // The key is moved out of the caller's reaction into the unencrypted target key, which is why
  // the reaction itself is changed here.
  auto encrypted = reactor.secrets.EncryptReaction({}, Info(kAuthor, kAuthor, "POLL"), reaction);
  ASSERT_OK(encrypted);
  EXPECT_FALSE(reaction.has_key());
  EXPECT_EQ(reaction.text(), "👍");
  EXPECT_EQ(encrypted->targetmessagekey().id(), "POLL");

  WAWebProtobufsE2E::Message message;
  *message.mutable_encreactionmessage() = *encrypted;
  // The reaction arrives from 20@lid, the reactor's LID, so the encryption must have bound that
  // address and not 200@.
  auto decrypted =
      author.secrets.DecryptReaction({}, Info(J("20@lid"), J("20:4@lid"), "R"), message);
  ASSERT_OK(decrypted);
  EXPECT_EQ(decrypted->text(), "👍");
  EXPECT_FALSE(decrypted->has_key());

  Side without_lid({.id = J("200@s.whatsapp.net")});
  EXPECT_TRUE(test::FailsWith(
      without_lid.secrets.EncryptReaction({}, Info(kAuthor, kAuthor, "POLL"), reaction),
      kErrNotLoggedIn));
  EXPECT_TRUE(test::FailsWith(
      reactor.secrets.EncryptReaction({}, Info(kAuthor, kAuthor, "OTHER"), reaction),
      kErrOriginalMessageSecretNotFound));
}

TEST(MessageSecretsTest, OriginalSenderComesFromTheKey) {
  WACommon::MessageKey key;
  key.set_fromme(true);
  EXPECT_EQ(*GetOrigSenderFromKey(Info(kAuthor, kVoter, "X"), &key), kVoter);
  // In a direct chat the remote JID of the key names the author; the participant is consulted for
  // the group below.
  key.set_fromme(false);
  key.set_remotejid("100@s.whatsapp.net");
  EXPECT_EQ(*GetOrigSenderFromKey(Info(kAuthor, kVoter, "X"), &key), kAuthor);

  const JID group = J("1-2@g.us");
  key.set_participant("5@lid");
  EXPECT_EQ(*GetOrigSenderFromKey(Info(group, kVoter, "X"), &key), J("5@lid"));
  key.set_participant("5@g.us");
  EXPECT_EQ(test::ErrorText(GetOrigSenderFromKey(Info(group, kVoter, "X"), &key)),
            "failed to parse JID \"5@g.us\" of original message sender: unexpected server");
  EXPECT_FALSE(GetOrigSenderFromKey(Info(group, kVoter, "X"), nullptr).has_value());
}

TEST(MessageSecretsTest, PollCreationClampsTheSelectableCount) {
  // With two options, a count outside 0 to 2 becomes 0 rather than the nearest bound: 3 gives 0,
  // not 2.
  for (const auto& [given, kept] : {std::pair{-1, 0}, {3, 0}, {2, 2}, {1, 1}}) {
    const auto poll = BuildPollCreation("Lunch?", {"pizza", "soup"}, given);
    EXPECT_EQ(poll.pollcreationmessage().selectableoptionscount(), kept) << given;
    EXPECT_EQ(poll.messagecontextinfo().messagesecret().size(), 32u);
  }
}

TEST(MessageSecretsTest, OnlyEventEditsAreSecretEncrypted) {
  Side side({.id = kAuthor});
  WAWebProtobufsE2E::Message message;
  message.mutable_secretencryptedmessage()->set_secretenctype(
      WAWebProtobufsE2E::SecretEncryptedMessage::MESSAGE_EDIT);
  EXPECT_EQ(test::ErrorText(
                side.secrets.DecryptSecretEncryptedMessage({}, Info(kVoter, kVoter, "E"), message)),
            "unsupported secret enc type: MESSAGE_EDIT");
  EXPECT_TRUE(test::FailsWith(side.secrets.DecryptComment({}, Info(kVoter, kVoter, "E"), message),
                              kErrNotEncryptedCommentMessage));
}

}  // namespace
}  // namespace ostrel::tamsel
