// Group messages received through the client from members on the far side of the sandbox: the
// sender's key arrives first inside their own session, then every message of the group decrypts
// with it.

#include <gtest/gtest.h>

#include "tamsel/client/linked_account.h"
#include "tamsel/proto/codec.h"
#include "testing/sandbox/peer_device.h"
#include "testing/support/assertions.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Eventually;
using ostrel::test::Must;

const JID kGroup{.user = "120363000000000001", .server = std::string(kGroupServer)};

WAWebProtobufsE2E::Message Text(std::string text) {
  WAWebProtobufsE2E::Message message;
  message.set_conversation(std::move(text));
  return message;
}

// A message of `member` in the group to the client's device `to`: the member's sender-key message,
// after the key's distribution inside their own session when `announce` is set.
Result<Node> GroupMessage(const Context& ctx, sandbox::PeerDevice& member,
                          sandbox::Session& session, const JID& to, const std::string& text,
                          const std::string& id, bool announce) {
  TRY_ASSIGN(const std::string plaintext, Encode(Text(text)));
  TRY_ASSIGN(sandbox::PeerDevice::GroupCiphertext sealed,
             member.EncryptGroup(ctx, kGroup, plaintext));
  std::vector<Node> encrypted;
  if (announce) {
    WAWebProtobufsE2E::Message distribution;
    distribution.mutable_senderkeydistributionmessage()->set_groupid(kGroup.String());
    distribution.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        ToString(sealed.distribution));
    TRY_ASSIGN(const std::string wrapped, Encode(distribution));
    std::optional<signal::PreKeyBundle> bundle;
    if (!member.HasSession(to)) {
      TRY_ASSIGN(bundle, sandbox::UploadedBundle(session, to));
    }
    TRY_ASSIGN(Node enc, member.Encrypt(ctx, to, wrapped, bundle ? &*bundle : nullptr));
    encrypted.push_back(std::move(enc));
  }
  encrypted.push_back(std::move(sealed.enc));
  return MakeNode("message",
                  {{"from", kGroup},
                   {"participant", member.jid()},
                   {"id", id},
                   {"t", SystemClock().Now().Unix()},
                   {"type", std::string("text")}},
                  std::move(encrypted));
}

// What the client sent back for message `id`, by tag.
std::vector<Node> AnswersTo(sandbox::Session& session, std::string_view tag, std::string_view id) {
  std::vector<Node> answers;
  for (const Node& node : session.Received()) {
    if (node.tag == tag && AttrGetter(node).OptionalString("id") == id) answers.push_back(node);
  }
  return answers;
}

TEST(GroupReceiveTest, MessagesDecryptWithTheKeyTheSenderDistributedFirst) {
  client_test::LinkedAccount account;
  sandbox::Session& session = account.session();
  sandbox::PeerDevice alice(JID{.user = "4915550201", .server = std::string(kUserServer)});
  const Context ctx = client_test::LinkedAccount::Patient();

  // The first message carries the distribution, the second only the sender-key message.
  ASSERT_TRUE(session.Send(
      Must(GroupMessage(ctx, alice, session, account.kDevice, "hello group", "G1", true))));
  ASSERT_TRUE(session.Send(
      Must(GroupMessage(ctx, alice, session, account.kDevice, "and again", "G2", false))));

  std::vector<std::string> texts;
  ASSERT_TRUE(Eventually([&] {
    texts.clear();
    for (const events::Message& message : account.Events<events::Message>()) {
      if (message.message != nullptr && message.message->has_conversation()) {
        texts.push_back(message.message->conversation());
        EXPECT_EQ(message.info.source.chat, kGroup);
        EXPECT_EQ(message.info.source.sender, alice.jid());
        EXPECT_TRUE(message.info.source.is_group);
      }
    }
    return texts.size() == 2;
  }));
  EXPECT_EQ(texts, (std::vector<std::string>{"hello group", "and again"}));
  for (const std::string_view id : {"G1", "G2"}) {
    ASSERT_TRUE(Eventually([&] { return !AnswersTo(session, "receipt", id).empty(); })) << id;
    const Node receipt = AnswersTo(session, "receipt", id).front();
    EXPECT_NE(AttrGetter(receipt).OptionalString("type"), "retry")
        << "a delivery receipt for " << id;
    EXPECT_EQ(AttrGetter(receipt).OptionalJIDOrEmpty("participant"), alice.jid());
  }

  // A member whose key never arrived gets a retry receipt instead, and no event.
  sandbox::PeerDevice bob(JID{.user = "4915550202", .server = std::string(kUserServer)});
  ASSERT_TRUE(
      session.Send(Must(GroupMessage(ctx, bob, session, account.kDevice, "lost", "G3", false))));
  ASSERT_TRUE(Eventually([&] { return !AnswersTo(session, "receipt", "G3").empty(); }));
  EXPECT_EQ(AttrGetter(AnswersTo(session, "receipt", "G3").front()).OptionalString("type"),
            "retry");
  std::size_t decrypted = 0;
  for (const events::Message& message : account.Events<events::Message>()) {
    decrypted += message.message != nullptr && message.message->has_conversation();
  }
  EXPECT_EQ(decrypted, 2u);
}

}  // namespace
}  // namespace ostrel::tamsel
