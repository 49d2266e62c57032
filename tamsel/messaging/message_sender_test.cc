#include "tamsel/messaging/message_sender.h"

#include <gtest/gtest.h>

#include "tamsel/binary/codec.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/types/participant_hash.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;
using WAWebProtobufsE2E::Message;

// The server side of a send: takes the node, and answers as told.
struct FakeServer {
  enum class Answer { kAck, kDropThenAck, kSilence, kAckWithError };

  MessageTransport Transport() {
    return {
        .wait_response =
            [this](const std::string& id) {
              const std::lock_guard lock(mutex);
              return waiters[id] = std::make_shared<OneShot<Node>>();
            },
        .cancel_response =
            [this](const std::string& id) {
              const std::lock_guard lock(mutex);
              waiters.erase(id);
            },
        .send_node_and_get_data = [this](const Context&, const Node& node) -> Result<Bytes> {
          const std::lock_guard lock(mutex);
          sent.push_back(node);
          const std::string id = std::get<std::string>(node.Attrs.at("id"));
          Bytes bytes = ToBytes(node.XMLString());
          if (answer == Answer::kDropThenAck) {
            waiters.at(id)->Set(MakeNode("xmlstreamend"));
          } else if (answer != Answer::kSilence) {
            waiters.at(id)->Set(Ack(id, answer == Answer::kAckWithError ? "479" : ""));
          }
          return bytes;
        },
        .resend = [this](const Context&, const std::string& id, const Bytes& bytes, const Node&,
                         Duration) -> Result<Node> {
          const std::lock_guard lock(mutex);
          resent.push_back(bytes);
          return Ack(id, "");
        },
    };
  }

  Node Ack(const std::string& id, std::string error) const {
    AttrMap attrs{{"id", id}, {"t", std::string("1700000000")}, {"server_id", std::string("7")}};
    if (!error.empty()) attrs.emplace("error", std::move(error));
    if (!phash.empty()) attrs.emplace("phash", phash);
    return MakeNode("ack", std::move(attrs));
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<OneShot<Node>>> waiters;
  std::vector<Node> sent;
  std::vector<Bytes> resent;
  Answer answer = Answer::kAck;
  std::string phash;
};

class MessageSenderTest : public messaging_test::DevicesTest {
 protected:
  MessageSenderTest() {
    Paired(PhoneJID("1", 0));
    for (const JID& device : contact_devices_) Paired(device);
  }

  MessageSender Sender() {
    return MessageSender(
        *peers_.at(me_), server_.Transport(),
        {.get_user_devices =
             [this](const Context&, const std::vector<JID>& users) {
               ++device_queries_;
               std::vector<JID> devices;
               for (const JID& user : users) {
                 if (user.User == "1") {
                   devices.insert(devices.end(), own_devices_.begin(), own_devices_.end());
                 } else if (user.User == "2") {
                   devices.insert(devices.end(), contact_devices_.begin(), contact_devices_.end());
                 } else {
                   devices.push_back(PhoneJID(user.User, 0));  // unpaired
                 }
               }
               return Result<std::vector<JID>>(devices);
             },
         .forget_user = [this](const JID& user) { forgotten_.push_back(user); }},
        {.get_cached_group_data = [this](const Context&, const JID&)
             -> Result<std::shared_ptr<const GroupDirectory::SendData>> {
           ++group_queries_;
           return std::make_shared<const GroupDirectory::SendData>(
               GroupDirectory::SendData{.members = {PhoneJID("1"), contact_}});
         },
         .forget_group = [this](const JID& group) { forgotten_.push_back(group); }},
        recent_, encryptor_, locks_, nullptr, Logger(), {});
  }

  static Message Text(std::string text) {
    Message message;
    message.set_conversation(std::move(text));
    return message;
  }

  const JID me_ = PhoneJID("1", 1);
  const std::vector<JID> own_devices_ = {PhoneJID("1", 0), me_};
  const std::vector<JID> contact_devices_ = {PhoneJID("2", 0), PhoneJID("2", 3), PhoneJID("2", 9)};
  const JID contact_ = PhoneJID("2");
  FakeServer server_;
  RecentMessages recent_;
  SessionLocks contact_locks_;
  int device_queries_ = 0;
  int group_queries_ = 0;
  std::vector<JID> forgotten_;
  DeviceEncryptor encryptor_ = [this] {
    Paired(me_);
    return Encryptor(*peers_.at(me_));
  }();
};

TEST_F(MessageSenderTest, ATextReachesEveryDeviceAndTheOwnPhoneGetsTheSentCopy) {
  MessageSender sender = Sender();
  Message message = Text("hello");
  auto [response, sent] = sender.SendMessage({}, contact_, message, {.id = "ID1"});
  ASSERT_OK(sent);
  EXPECT_EQ(response.id, "ID1");
  EXPECT_EQ(response.timestamp, Time::FromUnix(1'700'000'000));
  EXPECT_EQ(response.server_id, 7);
  EXPECT_EQ(response.sender, me_);

  ASSERT_EQ(server_.sent.size(), 1u);
  const Node& node = server_.sent[0];
  EXPECT_EQ(std::get<std::string>(node.Attrs.at("type")), "text");
  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 4u);
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.Attrs.at("jid"));
    auto plaintext = Decode<Message>(Decrypt(jid, me_, to.GetChildren().at(0)));
    ASSERT_OK(plaintext);
    if (jid.User == "1") {
      EXPECT_EQ(plaintext->devicesentmessage().message().conversation(), "hello");
      EXPECT_EQ(plaintext->devicesentmessage().destinationjid(), contact_.String());
    } else {
      EXPECT_EQ(plaintext->conversation(), "hello");
    }
  }
  EXPECT_TRUE(node.GetOptionalChildByTag({"device-identity"}).second);
  EXPECT_FALSE(recent_.Get(contact_, "ID1").IsEmpty());
}

TEST_F(MessageSenderTest, GroupMembersDecryptTheGroupMessage) {
  peers_.at(me_)->SetLID(messaging_test::LidJID("10", 1));
  MessageSender sender = Sender();
  Message message;
  message.mutable_imagemessage()->set_caption("team photo");
  const JID group = NewJID("123-456", kGroupServer);
  auto [response, sent] = sender.SendMessage({}, group, message, {.id = "G1"});
  ASSERT_OK(sent);
  const Node& node = server_.sent.at(0);
  EXPECT_EQ(std::get<std::string>(node.Attrs.at("phash")),
            ParticipantListHashV2(
                {PhoneJID("1", 0), me_, PhoneJID("2", 0), PhoneJID("2", 3), PhoneJID("2", 9)}));
  const Node& skmsg = node.GetChildren().back();
  EXPECT_EQ(std::get<std::string>(skmsg.Attrs.at("type")), "skmsg");
  EXPECT_EQ(std::get<std::string>(skmsg.Attrs.at("mediatype")), "image");

  const signal::SenderKeyName name{.group_id = group.String(), .sender = {"10_1", 1}};
  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 5u);  // every member device gets the sender key
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.Attrs.at("jid"));
    if (jid == me_) continue;
    const Node& enc = to.GetChildren().at(0);
    EXPECT_FALSE(enc.Attrs.contains("mediatype"));
    auto distribution = Decode<Message>(Decrypt(jid, me_, enc));
    ASSERT_OK(distribution);
    DeviceSignalStore store(*peers_.at(jid));
    ASSERT_OK(signal::GroupSessionBuilder(store).Process(
        {}, name,
        Must(signal::SenderKeyDistributionMessage::Parse(
            distribution->senderkeydistributionmessage().axolotlsenderkeydistributionmessage()))));
    auto plaintext = signal::GroupCipher(store, name)
                         .Decrypt({}, Must(signal::SenderKeyMessage::Parse(*skmsg.BytesContent())));
    ASSERT_OK(plaintext);
    auto decoded = Decode<Message>(Must(UnpadMessage(*plaintext, 2)));
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->imagemessage().caption(), "team photo") << jid.String();
  }

  // A stale hash in the answer drops the group's cached data, not a user's devices.
  server_.phash = "2:different";
  ASSERT_OK(sender.SendMessage({}, group, message).second);
  EXPECT_EQ(forgotten_, std::vector<JID>{group});
}

TEST_F(MessageSenderTest, AMemberReceivesTheGroupMessageThroughTheReceivingPath) {
  peers_.at(me_)->SetLID(messaging_test::LidJID("10", 1));
  MessageSender sender = Sender();
  Message message;
  message.mutable_imagemessage()->set_caption("for the team");
  const JID group = NewJID("123-456", kGroupServer);
  ASSERT_OK(sender.SendMessage({}, group, message, {.id = "G2"}).second);
  const Node& sent = server_.sent.at(0);

  // What the service hands one member device: its own "enc" and the group message.
  const JID member = PhoneJID("2", 3);
  std::vector<Node> children;
  for (const Node& to : sent.GetChildByTag({"participants"}).GetChildren()) {
    if (std::get<JID>(to.Attrs.at("jid")) == member) children.push_back(to.GetChildren().at(0));
  }
  children.push_back(sent.GetChildren().back());
  const Node delivered = MakeNode("message",
                                  {{"from", group},
                                   {"participant", me_},
                                   {"id", std::string("G2")},
                                   {"t", std::string("1700000000")},
                                   {"type", std::string("media")}},
                                  std::move(children));

  std::vector<std::string> received;
  std::vector<std::string> answers;
  MessageDecryptor decryptor(*peers_.at(member), contact_locks_, Logger(), {});
  ReceiptActivity activity;
  MessageReceiver receiver(
      *peers_.at(member), decryptor, contact_locks_, activity,
      {.send_node = [&](const Context&, const Node& node) -> Result<void> {
         answers.push_back(node.Tag);
         return {};
       },
       .on_message =
           [&](const MessageEvent& event) {
             if (event.raw_message->has_imagemessage()) {
               received.push_back(event.raw_message->imagemessage().caption());
             }
             return false;
           },
       .on_undecryptable = [](const UndecryptableMessageEvent&) { return false; }},
      Logger());
  receiver.HandleEncryptedMessage({}, delivered);
  EXPECT_EQ(received, std::vector<std::string>{"for the team"});
  EXPECT_EQ(answers, std::vector<std::string>{"receipt"});
}

TEST_F(MessageSenderTest, ADropResendsTheSameBytesOnceAndSilenceTimesOut) {
  MessageSender sender = Sender();
  Message message = Text("once");
  server_.answer = FakeServer::Answer::kDropThenAck;
  auto [dropped, resent] = sender.SendMessage({}, contact_, message);
  ASSERT_OK(resent);
  ASSERT_EQ(server_.resent.size(), 1u);
  EXPECT_EQ(server_.resent[0], ToBytes(server_.sent[0].XMLString()));

  server_.answer = FakeServer::Answer::kSilence;
  auto [silent, timed_out] = sender.SendMessage({}, contact_, message, {.timeout = 20ms});
  EXPECT_TRUE(test::FailsWith(timed_out, kErrMessageTimedOut));
  EXPECT_FALSE(silent.id.empty());
  EXPECT_TRUE(server_.waiters.empty() || !server_.waiters.contains(silent.id));

  // The slot is free again for the next send.
  server_.answer = FakeServer::Answer::kAckWithError;
  auto [refused, error] = sender.SendMessage({}, contact_, message);
  EXPECT_EQ(test::ErrorText(error), "server returned error 479");
  EXPECT_EQ(refused.timestamp, Time::FromUnix(1'700'000'000));
}

TEST_F(MessageSenderTest, AStaleParticipantHashDropsTheCachedDevices) {
  MessageSender sender = Sender();
  Message message = Text("x");
  server_.phash = "2:AAAAAAAA";
  auto [response, sent] = sender.SendMessage({}, contact_, message);
  ASSERT_OK(sent);
  EXPECT_EQ(forgotten_, std::vector<JID>{contact_});
}

TEST_F(MessageSenderTest, RefusesWhatCannotBeSentBeforeWriting) {
  MessageSender sender = Sender();
  Message message = Text("x");
  EXPECT_TRUE(test::FailsWith(sender.SendMessage({}, PhoneJID("2", 3), message).second,
                              kErrRecipientADJID));
  // A contact none of whose devices can be reached: nothing goes out.
  auto [response, unreachable] = sender.SendMessage({}, PhoneJID("5"), message);
  EXPECT_FALSE(unreachable.has_value());
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_TRUE(server_.waiters.empty());
}

}  // namespace
}  // namespace ostrel::tamsel
