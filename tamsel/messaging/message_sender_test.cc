/*
 * Sends messages through MessageSender and FBMessageSender to an in-memory server and decrypts the
 * written nodes as the recipients' devices, so that what a recipient would read is checked along
 * with the shape of the node. The fixture connects the sender's callbacks to FakeServer and to
 * fixed lists of devices and members. A test picks the server's answer, sends, and then looks at
 * the written nodes, the resent bytes, the remembered messages and the caches that were dropped.
 * That state belongs to the fixture and outlives the sender, which is a local of the test. The
 * server answers inside the write call itself, so only the test about a silent service needs
 * threads.
 */
#include "tamsel/messaging/message_sender.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "tamsel/binary/codec.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/fb_message_receiver.h"
#include "tamsel/messaging/fb_message_sender.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/store/signalstore/signal_store.h"
#include "tamsel/types/participant_hash.h"
#include "testing/support/eventually.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;
using WAWebProtobufsE2E::Message;

// The server side of a send: takes the node, and answers as told.
struct FakeServer {
  // kRefuseWrite: the node cannot be written, as one too large for the connection.
  enum class Answer { kAck, kDropThenAck, kSilence, kAckWithError, kRefuseWrite };

  // The callbacks capture this object, so the server must stay in place for as long as a sender
  // uses the transport. They all take the mutex, except the one for silence, because a send may
  // run on another thread than the test.
  MessageTransport Transport() {
    return {
        .wait_response =
            [this](const std::string& id) {
              const std::lock_guard lock(mutex);
              // The map keeps a second reference to the waiter, through which the write callback
              // below can answer. Registering an identifier again replaces its earlier waiter.
              return waiters[id] = std::make_shared<OneShot<Node>>();
            },
        .cancel_response =
            [this](const std::string& id) {
              const std::lock_guard lock(mutex);
              waiters.erase(id);
            },
        .send_node_and_get_data = [this](const Context&, const Node& node) -> Result<Bytes> {
          const std::lock_guard lock(mutex);
          // Refusing comes before the node is recorded, so `sent` holds written nodes only and the
          // waiter is left unanswered.
          if (answer == Answer::kRefuseWrite) return Fail(kErrFrameTooLarge);
          sent.push_back(node);
          const std::string id = std::get<std::string>(node.attrs.at("id"));
          // The node's XML text serves as its encoded bytes. It can be computed again from the
          // recorded node, which is how a test checks that a resend carries the same bytes.
          Bytes bytes = ToBytes(node.XMLString());
          if (answer == Answer::kDropThenAck) {
            // The waiter gets the end of the stream in place of an acknowledgement, which makes
            // the sender turn to `resend`. Looking it up with at() also checks the order of calls:
            // a node written before its waiter was registered would throw here.
            waiters.at(id)->Set(MakeNode("xmlstreamend"));
          } else if (answer != Answer::kSilence) {
            waiters.at(id)->Set(Ack(id, answer == Answer::kAckWithError ? "479" : ""));
          }
          return bytes;
        },
        .resend = [this](const Context&, const std::string& id, const Bytes& bytes, const Node&,
                         Duration) -> Result<Node> {
          const std::lock_guard lock(mutex);
          // A resend is recorded apart from the first writes, so one send that meets a drop leaves
          // one entry in `sent` and one in `resent`.
          resent.push_back(bytes);
          return Ack(id, "");
        },
        .silenced = [this] { return silence.get_token(); },
    };
  }

  // Builds the server's answer to `id`. The time and the server's number are there even with an
  // error, so a test can check that a refused send still reports them. An empty `error` or `phash`
  // leaves its attribute out, and without a hash in the answer there is nothing to compare the
  // sender's own with.
  Node Ack(const std::string& id, std::string error) const {
    AttrMap attrs{{"id", id}, {"t", std::string("1700000000")}, {"server_id", std::string("7")}};
    if (!error.empty()) attrs.emplace("error", std::move(error));
    if (!phash.empty()) attrs.emplace("phash", phash);
    return MakeNode("ack", std::move(attrs));
  }

  // Guards the waiters and the two lists below against a send on another thread. Tests that send
  // on their own thread read them without it, after the call has returned.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<OneShot<Node>>> waiters;
  std::vector<Node> sent;
  std::vector<Bytes> resent;
  Answer answer = Answer::kAck;
  std::string phash;
  // A stop request cannot be taken back, so once a test silences the server it stays silent until
  // the end of that test.
  std::stop_source silence;  // stopped: the service has stopped answering
};

// The sending account is user 1: its phone is device 0 and the sending device is device 1. The
// contact is user 2 with devices 0, 3 and 9. With both users' devices asked for, that makes five
// devices, four of them besides the sending one, which is where the counts of participants in the
// tests come from.
class MessageSenderTest : public messaging_test::DevicesTest {
 protected:
  // The sending device is missing here because the initialiser of `encryptor_` has already paired
  // it; member initialisers run before this body.
  MessageSenderTest() {
    Paired(PhoneJID("1", 0));
    for (const JID& device : contact_devices_) Paired(device);
  }

  // Builds a sender over the fixture's state, without trusted contact tokens and with the default
  // settings, so Messenger mode is off. A MessageSender holds a mutex and cannot be moved.
  // Returning the expression directly constructs it in the caller's variable, whereas a named
  // local would not compile.
  MessageSender Sender() {
    return MessageSender(
        *peers_.at(me_), server_.Transport(),
        {.get_user_devices =
             [this](const Context&, const std::vector<JID>& users) {
               ++device_queries_;
               std::vector<JID> devices;
               for (const JID& user : users) {
                 if (user.user == "1") {
                   // The account's list includes the sending device itself, as a full device list
                   // would. Leaving it out of a direct message is the sender's task, and the tests
                   // count on it.
                   devices.insert(devices.end(), own_devices_.begin(), own_devices_.end());
                 } else if (user.user == "2") {
                   devices.insert(devices.end(), contact_devices_.begin(), contact_devices_.end());
                 } else {
                   // Any other user has a single device that was never paired, so nothing can be
                   // encrypted for it. This gives the tests a recipient who exists but cannot be
                   // reached.
                   devices.push_back(PhoneJID(user.user, 0));  // unpaired
                 }
               }
               return Result<std::vector<JID>>(devices);
             },
         .forget_user = [this](const JID& user) { forgotten_.push_back(user); }},
        {.get_cached_group_data = [this](const Context&, const JID&)
             -> Result<std::shared_ptr<const GroupDirectory::SendData>> {
           ++group_queries_;
           // Every group has the account and the contact as members, named by user and not by
           // device, so the sender still has to resolve them to the five devices. The addressing
           // mode stays empty.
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
  // The locks of the receiving side, shared by its decryptor and its receiver. They are kept apart
  // from `locks_`, which belongs to the sending account.
  SessionLocks contact_locks_;
  int device_queries_ = 0;
  int group_queries_ = 0;
  // Users and groups whose cached data was dropped, in one list. Comparing the whole list
  // therefore also shows that nothing else was dropped.
  std::vector<JID> forgotten_;
  // Pairs the sending device before taking it from `peers_`, since at() would throw otherwise. It
  // must stay below `me_`, because members are initialised in the order of their declaration.
  DeviceEncryptor encryptor_ = [this] {
    Paired(me_);
    return Encryptor(*peers_.at(me_));
  }();
};

// The contact's three devices and the account's phone make four participants; the sending device
// is left out. Each copy is decrypted with the keys of the device it is addressed to.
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
  EXPECT_EQ(std::get<std::string>(node.attrs.at("type")), "text");
  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 4u);
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.attrs.at("jid"));
    auto plaintext = Decode<Message>(Decrypt(jid, me_, to.GetChildren().at(0)));
    ASSERT_OK(plaintext);
    // The phone shares the account with the sender, so its copy is wrapped and names the chat the
    // message went to. The contact's devices get the bare content.
    if (jid.user == "1") {
      EXPECT_EQ(plaintext->devicesentmessage().message().conversation(), "hello");
      EXPECT_EQ(plaintext->devicesentmessage().destinationjid(), contact_.String());
    } else {
      EXPECT_EQ(plaintext->conversation(), "hello");
    }
  }
  EXPECT_TRUE(node.GetOptionalChildByTag({"device-identity"}).second);
  EXPECT_FALSE(recent_.Get(contact_, "ID1").IsEmpty());
}

// In the own chat every device is the account's: the phone gets the device-sent copy, and that is
// enough; the sending device gets nothing, and the user's devices are asked for once.
TEST_F(MessageSenderTest, ANoteToTheOwnChatReachesTheAccountsOtherDevices) {
  MessageSender sender = Sender();
  Message message = Text("note to self");
  // A JID that names a device is refused as a recipient, so the own chat is addressed by the user
  // alone.
  const JID own_chat = me_.ToNonAD();
  auto [response, sent] = sender.SendMessage({}, own_chat, message);
  ASSERT_OK(sent);
  ASSERT_EQ(server_.sent.size(), 1u);
  const auto participants = server_.sent[0].GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(std::get<JID>(participants[0].attrs.at("jid")), PhoneJID("1", 0));
  auto plaintext =
      Decode<Message>(Decrypt(PhoneJID("1", 0), me_, participants[0].GetChildren().at(0)));
  ASSERT_OK(plaintext);
  EXPECT_EQ(plaintext->devicesentmessage().message().conversation(), "note to self");
  EXPECT_EQ(plaintext->devicesentmessage().destinationjid(), own_chat.String());
}

TEST_F(MessageSenderTest, GroupMembersDecryptTheGroupMessage) {
  // Gives the account a LID before the send, because the group's sender key is filed under it and
  // not under the phone number.
  peers_.at(me_)->SetLID(messaging_test::LidJID("10", 1));
  MessageSender sender = Sender();
  Message message;
  message.mutable_imagemessage()->set_caption("team photo");
  const JID group = NewJID("123-456", kGroupServer);
  auto [response, sent] = sender.SendMessage({}, group, message, {.id = "G1"});
  ASSERT_OK(sent);
  const Node& node = server_.sent.at(0);
  // The hash covers all five member devices, the sending one included. The server can compare it
  // with its own list, so a device missing here would make the list look stale.
  EXPECT_EQ(std::get<std::string>(node.attrs.at("phash")),
            ParticipantListHashV2(
                {PhoneJID("1", 0), me_, PhoneJID("2", 0), PhoneJID("2", 3), PhoneJID("2", 9)}));
  const Node& skmsg = node.GetChildren().back();
  EXPECT_EQ(std::get<std::string>(skmsg.attrs.at("type")), "skmsg");
  EXPECT_EQ(std::get<std::string>(skmsg.attrs.at("mediatype")), "image");

  // The name under which a member has to file the key: the account's LID, user 10 and device 1,
  // becomes "10_1" and 1. Under another name the decryption below would find no key.
  const signal::SenderKeyName name{.group_id = group.String(), .sender = {"10_1", 1}};
  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 5u);  // every member device gets the sender key
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.attrs.at("jid"));
    // The sending device is counted above but not read back: its store is the one the sender
    // encrypts from, and the distribution would be processed into it.
    if (jid == me_) continue;
    const Node& enc = to.GetChildren().at(0);
    // The kind of media is stated once, on the group message. The participants' own "enc" nodes
    // carry just the sender key.
    EXPECT_FALSE(enc.attrs.contains("mediatype"));
    auto distribution = Decode<Message>(Decrypt(jid, me_, enc));
    ASSERT_OK(distribution);
    // Uses the member's own store. The distribution has to be processed first, since it puts the
    // key there that GroupCipher then looks up.
    DeviceSignalStore store(*peers_.at(jid));
    ASSERT_OK(signal::GroupSessionBuilder(store).Process(
        {}, name,
        Must(signal::SenderKeyDistributionMessage::Parse(
            distribution->senderkeydistributionmessage().axolotlsenderkeydistributionmessage()))));
    auto plaintext = signal::GroupCipher(store, name)
                         .Decrypt({}, Must(signal::SenderKeyMessage::Parse(*skmsg.BytesContent())));
    ASSERT_OK(plaintext);
    // The group cipher returns the plaintext with its padding still on, so it has to be removed
    // before decoding. The copies read through Decrypt above decode as they are.
    auto decoded = Decode<Message>(Must(UnpadMessage(*plaintext, 2)));
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->imagemessage().caption(), "team photo") << jid.String();
  }

  // A stale hash in the answer drops the group's cached data, not a user's devices.
  server_.phash = "2:different";
  // Sent without an identifier, so the sender draws a new one. The differing hash does not fail
  // the send; it merely drops the cache.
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
  // Picks the one "enc" addressed to this device. It has to be in the node along with the group
  // message, because it brings the key without which the group message cannot be read.
  for (const Node& to : sent.GetChildByTag({"participants"}).GetChildren()) {
    if (std::get<JID>(to.attrs.at("jid")) == member) children.push_back(to.GetChildren().at(0));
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
         answers.push_back(node.tag);
         return {};
       },
       .on_message =
           [&](const MessageEvent& event) {
             // Only an event with an image is noted, so an event for the key distribution, should
             // there be one, would not disturb the comparison.
             if (event.raw_message->has_imagemessage()) {
               received.push_back(event.raw_message->imagemessage().caption());
             }
             return Handled::kTaken;
           },
       .on_undecryptable = [](const events::UndecryptableMessage&) { return false; }},
      Logger());
  receiver.HandleEncryptedMessage({}, delivered);
  EXPECT_EQ(received, std::vector<std::string>{"for the team"});
  // The node held two "enc" children, yet it is answered once, with a receipt.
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
  // The short limit keeps the test quick: the server records the node but leaves the waiter
  // unanswered, so the call ends when the 20 ms are over.
  auto [silent, timed_out] = sender.SendMessage({}, contact_, message, {.timeout = 20ms});
  EXPECT_TRUE(test::FailsWith(timed_out, kErrMessageTimedOut));
  EXPECT_FALSE(silent.id.empty());
  // A send that times out must also cancel its waiter, or the entry would remain for an answer
  // nobody waits for. The identifier is returned with the error, which is what makes this look-up
  // possible.
  EXPECT_TRUE(server_.waiters.empty() || !server_.waiters.contains(silent.id));
  // It went out, so a recipient may still ask for it again.
  EXPECT_FALSE(recent_.Get(contact_, silent.id).IsEmpty());

  // One too large for any connection is not kept: no device can ask for it.
  server_.answer = FakeServer::Answer::kRefuseWrite;
  auto [unwritten, refused_write] = sender.SendMessage({}, contact_, message);
  EXPECT_TRUE(test::ErrorText(refused_write).contains("frame too large"))
      << test::ErrorText(refused_write);
  EXPECT_TRUE(recent_.Get(contact_, unwritten.id).IsEmpty());

  // The slot is free again for the next send.
  server_.answer = FakeServer::Answer::kAckWithError;
  // Here the acknowledgement does arrive, but with an error code. The call fails with that code,
  // and the response still carries the server's time.
  auto [refused, error] = sender.SendMessage({}, contact_, message);
  EXPECT_EQ(test::ErrorText(error), "server returned error 479");
  EXPECT_EQ(refused.timestamp, Time::FromUnix(1'700'000'000));
}

// The service falls silent while one send waits for its acknowledgement and another for the send
// slot: the waiting one is refused as not connected and never written, the written one keeps its
// time-out, and one asked during the silence is refused at once.
TEST_F(MessageSenderTest, ASilentServiceGetsNoMessageThatWasNotWrittenYet) {
  MessageSender sender = Sender();
  server_.answer = FakeServer::Answer::kSilence;
  // Each of the overlapping sends has its own message, because SendMessage may write a secret into
  // the one it is given.
  Message first = Text("written");
  auto written = std::async(std::launch::async, [&] {
    return sender.SendMessage({}, contact_, first, {.timeout = 500ms}).second;
  });
  // Waits until the first node is written, which means the first send holds the slot. Without this
  // the second could take the slot first and be the one that gets written.
  ASSERT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(server_.mutex);
    return server_.sent.size() == 1;
  }));
  Message second = Text("waiting for the slot");
  auto waiting = std::async(std::launch::async,
                            [&] { return sender.SendMessage({}, contact_, second).second; });
  // Gives the second send time to reach its wait for the slot; nothing it does there can be
  // observed from outside.
  std::this_thread::sleep_for(50ms);
  const auto silenced = std::chrono::steady_clock::now();
  server_.silence.request_stop();
  EXPECT_TRUE(test::FailsWith(waiting.get(), kErrNotConnected));
  // Tells a send woken by the silence from one that merely got the slot. The first send gives up
  // its slot about 500 ms after its write, and at least 50 ms have gone by, so a second send that
  // waited for the slot would need some 450 ms from here and miss the limit of 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - silenced, 400ms);
  EXPECT_TRUE(test::FailsWith(written.get(), kErrMessageTimedOut));

  Message third = Text("asked into the silence");
  EXPECT_TRUE(test::FailsWith(sender.SendMessage({}, contact_, third).second, kErrNotConnected));
  const std::lock_guard lock(server_.mutex);
  EXPECT_EQ(server_.sent.size(), 1u);
}

TEST_F(MessageSenderTest, AStaleParticipantHashDropsTheCachedDevices) {
  MessageSender sender = Sender();
  Message message = Text("x");
  server_.phash = "2:AAAAAAAA";
  // The hash in the answer differs from the one the sender computed. The message has gone out all
  // the same, so the send succeeds and the contact's devices are dropped for the next look-up.
  auto [response, sent] = sender.SendMessage({}, contact_, message);
  ASSERT_OK(sent);
  EXPECT_EQ(forgotten_, std::vector<JID>{contact_});
}

TEST_F(MessageSenderTest, RefusesWhatCannotBeSentBeforeWriting) {
  MessageSender sender = Sender();
  Message message = Text("x");
  EXPECT_TRUE(test::FailsWith(sender.SendMessage({}, PhoneJID("2", 3), message).second,
                              kErrRecipientADJID));
  // Of the broadcast lists only the status broadcast has recipients.
  const auto list = sender.SendMessage({}, JID{.user = "1234", .server = "broadcast"}, message);
  EXPECT_TRUE(test::FailsWith(list.second, kErrBroadcastListUnsupported));
  EXPECT_EQ(test::ErrorText(list.second),
            "failed to get broadcast list members: sending to non-status broadcast lists is not "
            "yet supported");
  // A contact none of whose devices can be reached: nothing goes out.
  auto [response, unreachable] = sender.SendMessage({}, PhoneJID("5"), message);
  EXPECT_FALSE(unreachable.has_value());
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_TRUE(server_.waiters.empty());

  // A server no path serves fails once the message and its secret were kept, and they stay.
  Message poll = BuildPollCreation("lunch?", {"yes", "no"}, 1);
  const JID hosted{.user = "2", .server = std::string(kHostedServer)};
  auto [kept, unknown] = sender.SendMessage({}, hosted, poll);
  EXPECT_TRUE(test::FailsWith(unknown, kErrUnknownServer));
  EXPECT_FALSE(recent_.Get(hosted, kept.id).IsEmpty());
  // The secret is stored under the chat, the sending device and the message identifier; all three
  // are needed to find it again.
  const MessageSecret secret =
      Must(peers_.at(me_)->MsgSecrets()->GetMessageSecret({}, hosted, me_, kept.id));
  ASSERT_TRUE(secret.secret);
  EXPECT_EQ(ToString(*secret.secret), poll.messagecontextinfo().messagesecret());
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_TRUE(server_.waiters.empty());
}

TEST_F(MessageSenderTest, NewsletterMessagesGoOutInPlainAndEditsKeepTheirMessagesId) {
  MessageSender sender = Sender();
  const JID newsletter = NewJID("120363", kNewsletterServer);
  Message image;
  image.mutable_imagemessage()->set_caption("cover");
  Message edit;
  // This reference points into `edit` and is used again at the end of the test. The cases hold
  // copies, so that later change does not reach them.
  auto& edit_protocol = *edit.mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  edit_protocol.mutable_key()->set_id("OLD1");
  edit_protocol.set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  edit_protocol.mutable_editedmessage()->set_conversation("fixed");
  Message revoke;
  revoke.mutable_protocolmessage()->mutable_key()->set_id("OLD2");  // no type: a delete

  // One kind of newsletter message with the attributes its node must have; an empty string means
  // the attribute must be absent or empty. `id` is the identifier expected on the node, which for
  // an edit or a delete is that of the message it changes.
  struct Case {
    const char* name;
    Message message;
    std::string media_handle;
    std::string id, edit, media_id, mediatype;
    std::string content;  // what the plaintext decodes to, as text
  };
  const Case cases[] = {
      {"text", Text("news"), "", "N1", "", "", "", Text("news").SerializeAsString()},
      {"image", image, "HANDLE", "N2", "", "HANDLE", "image", image.SerializeAsString()},
      {"edit", edit, "", "OLD1", "3", "", "", Text("fixed").SerializeAsString()},
      {"delete", revoke, "", "OLD2", "8", "", "", ""},
  };
  for (const Case& c : cases) {
    server_.sent.clear();
    Message message = c.message;
    auto [response, sent] =
        sender.SendMessage({}, newsletter, message,
                           {.id = c.edit.empty() ? c.id : "FRESH", .media_handle = c.media_handle});
    ASSERT_OK(sent);
    EXPECT_EQ(response.id, c.id) << c.name;
    ASSERT_EQ(server_.sent.size(), 1u);
    const Node& node = server_.sent[0];
    const auto attr = [](const Node& n, std::string_view key) {
      const auto found = n.attrs.find(key);
      return found == n.attrs.end() ? std::string() : std::get<std::string>(found->second);
    };
    EXPECT_EQ(attr(node, "id"), c.id) << c.name;
    EXPECT_EQ(attr(node, "type"), c.mediatype.empty() ? "text" : "media") << c.name;
    EXPECT_EQ(attr(node, "edit"), c.edit) << c.name;
    // The media handle of the request appears on the message node, while the kind of media is
    // stated on the plaintext child.
    EXPECT_EQ(attr(node, "media_id"), c.media_id) << c.name;
    ASSERT_EQ(node.GetChildren().size(), 1u) << c.name;
    const Node& plaintext = node.GetChildren()[0];
    EXPECT_EQ(plaintext.tag, "plaintext");
    EXPECT_EQ(attr(plaintext, "mediatype"), c.mediatype) << c.name;
    EXPECT_EQ(ToString(*plaintext.BytesContent()), c.content) << c.name;
  }

  // An edit that names no message cannot go out under its id.
  server_.sent.clear();
  edit_protocol.mutable_key()->clear_id();
  EXPECT_EQ(test::ErrorText(sender.SendMessage({}, newsletter, edit).second),
            "a newsletter edit or delete must name the message it changes");
  EXPECT_TRUE(server_.sent.empty());
}

TEST_F(MessageSenderTest, AnInlineBotGetsItsOwnCopyBesideTheRequestsExtraNodes) {
  const JID bot = NewJID("867", kBotServer);
  // The bot needs to be paired like any device, since its copy is encrypted for it.
  Paired(bot);
  MessageSender sender = Sender();
  Message message;
  message.mutable_extendedtextmessage()->set_text("@bot what's up");
  MsgMetaInfo meta;
  meta.thread_message_id = "T1";
  meta.thread_message_sender_jid = contact_;
  auto [response, sent] = sender.SendMessage(
      {}, contact_, message,
      {.inline_bot_jid = bot,
       .meta = meta,
       .additional_nodes = std::vector<Node>{MakeNode("extra1"), MakeNode("extra2")}});
  ASSERT_OK(sent);
  const std::string secret = message.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);  // the caller's message got the secret
  EXPECT_FALSE(message.messagecontextinfo().botmetadata().personaid().empty());

  const Node& node = server_.sent.at(0);
  std::vector<std::string> tags;
  for (const Node& child : node.GetChildren()) tags.push_back(child.tag);
  // The order matters to this check: the sender's own children come first and the request's extra
  // nodes follow in the order they were given.
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "device-identity", "bot", "meta",
                                            "extra1", "extra2"}));
  EXPECT_EQ(std::get<std::string>(node.GetChildByTag({"meta"}).attrs.at("thread_msg_id")), "T1");

  // The bot reads the invocation with its own secret, derived from the message's.
  const Node& to_bot = node.GetChildByTag({"bot"}).GetChildren().at(0);
  EXPECT_EQ(std::get<JID>(to_bot.attrs.at("jid")), bot);
  auto for_bot = Decode<Message>(Decrypt(bot, me_, to_bot.GetChildren().at(0)));
  ASSERT_OK(for_bot);
  EXPECT_EQ(for_bot->botinvokemessage().message().extendedtextmessage().text(), "@bot what's up");
  // The bot is given a secret derived from the message's own one, so computing the derivation
  // again here must yield the same 32 bytes.
  const ByteArray<32> bot_secret = ApplyBotMessageHKDF(ToBytes(secret));
  EXPECT_EQ(for_bot->messagecontextinfo().botmessagesecret(), ToString(bot_secret));
  // The contact gets the same invocation, with the message's own secret.
  const Node& to_contact = node.GetChildByTag({"participants"}).GetChildren().at(0);
  auto for_contact = Decode<Message>(
      Decrypt(std::get<JID>(to_contact.attrs.at("jid")), me_, to_contact.GetChildren().at(0)));
  ASSERT_OK(for_contact);
  EXPECT_TRUE(for_contact->has_botinvokemessage());
  EXPECT_EQ(for_contact->messagecontextinfo().messagesecret(), secret);
  // What is remembered is the message as the contact received it, already turned into an
  // invocation, so a retry can repeat the same content.
  EXPECT_TRUE(recent_.Get(contact_, response.id).wa->has_botinvokemessage());

  EXPECT_TRUE(test::FailsWith(
      sender.SendMessage({}, contact_, message, {.inline_bot_jid = PhoneJID("7")}).second,
      kErrInvalidInlineBotID));
}

using WAConsumerApplication::ConsumerApplication;

ConsumerApplication ConsumerText(std::string text) {
  ConsumerApplication message;
  message.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(std::move(text));
  return message;
}

// FBMessageSender is built on the same MessageSender and shares its remembered messages and
// encryptor. Again four devices get a copy, each holding the same application payload inside its
// own transport.
TEST_F(MessageSenderTest, AConsumerTextGoesOutAsVersion3WithAFrankingTagThatVerifies) {
  MessageSender sender = Sender();
  FBMessageSender fb(*peers_.at(me_), sender, recent_, encryptor_, Logger());
  const ConsumerApplication message = ConsumerText("hi");
  // Filled by the send: the franking key is written into the caller's metadata, where the test can
  // compare it with the key each recipient finds.
  WAMsgApplication::MessageApplication_Metadata metadata;
  auto [response, sent] = fb.SendFBMessage({}, contact_, &message, &metadata);
  ASSERT_OK(sent);
  EXPECT_EQ(response.server_id, 7);
  EXPECT_EQ(metadata.frankingkey().size(), 32u);

  ASSERT_EQ(server_.sent.size(), 1u);
  const Node& node = server_.sent[0];
  EXPECT_EQ(std::get<std::string>(node.attrs.at("type")), "text");
  EXPECT_FALSE(node.attrs.contains("phash"));
  std::vector<std::string> tags;
  for (const Node& child : node.GetChildren()) tags.push_back(child.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "franking", "trace"}));
  const ByteView tag = *node.GetChildByTag({"franking", "franking_tag"}).BytesContent();
  EXPECT_EQ(node.GetChildByTag({"trace", "request_id"}).BytesContent()->size(), 16u);

  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_EQ(participants.size(), 4u);
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.attrs.at("jid"));
    const Node& enc = to.GetChildren().at(0);
    EXPECT_EQ(std::get<std::string>(enc.attrs.at("v")), "3");
    auto transport = Decode<WAMsgTransport::MessageTransport>(Decrypt(jid, me_, enc));
    ASSERT_OK(transport);
    // In this version the padding is a field of the transport message, so the decrypted bytes can
    // be decoded without removing anything first.
    EXPECT_FALSE(transport->protocol().integral().padding().empty());
    EXPECT_EQ(transport->protocol().integral().has_dsm(), jid.user == "1") << jid.String();
    if (jid.user == "1") {
      EXPECT_EQ(transport->protocol().integral().dsm().destinationjid(), contact_.String());
    }
    // The recipient checks the tag with the key inside what it decrypted.
    const std::string& app_bytes = transport->payload().applicationpayload().payload();
    auto application = subprotocol::DecodeFB(&transport->payload());
    ASSERT_OK(application);
    const ByteArray<32> expected = HmacSha256(application->metadata().frankingkey(), app_bytes);
    // The node has a single tag for all recipients, so it can match on every device only if they
    // all got the same payload and key.
    EXPECT_TRUE(std::ranges::equal(tag, expected)) << jid.String();
    EXPECT_EQ(application->metadata().frankingkey(), metadata.frankingkey());
    auto consumer = subprotocol::DecodeConsumer(&application->payload().subprotocol());
    ASSERT_OK(consumer);
    EXPECT_EQ(consumer->payload().content().messagetext().text(), "hi");
    // And the receiving side reports it as one message-application event.
    int dispatched = 0;
    const ArmadilloOutcome outcome = HandleDecryptedArmadillo(
        {}, MessageInfo{}, *Encode(*transport), 0,
        {.dispatch =
             [&](const Event& event) {
               ++dispatched;
               // Taking nothing but an FBMessage makes an event of any other type show up as a
               // refused outcome.
               return std::holds_alternative<events::FBMessage>(event) ? Handled::kTaken
                                                                       : Handled::kRefused;
             }},
        Logger());
    EXPECT_FALSE(outcome.protobuf_failed);
    EXPECT_EQ(outcome.handled, Handled::kTaken);
    EXPECT_EQ(dispatched, 1);
  }
  EXPECT_TRUE(recent_.Get(contact_, response.id).fb);

  // Every send draws a new franking key.
  const std::string first_key = metadata.frankingkey();
  // The metadata still holds the first key when it is passed in again, and the send must replace
  // it and not reuse it.
  ASSERT_OK(fb.SendFBMessage({}, contact_, &message, &metadata).second);
  EXPECT_NE(metadata.frankingkey(), first_key);
}

TEST_F(MessageSenderTest, MessageApplicationSendsRefuseWhatTheyCannotCarry) {
  MessageSender sender = Sender();
  FBMessageSender fb(*peers_.at(me_), sender, recent_, encryptor_, Logger());
  const ConsumerApplication message = ConsumerText("x");
  EXPECT_EQ(
      test::ErrorText(fb.SendFBMessage({}, contact_, &message, nullptr, {.peer = true}).second),
      "peer messages to fb are not yet supported");
  // An unknown server fails after the message was remembered, and it stays remembered.
  const JID lid{.user = "5", .server = "lid"};
  auto [response, unknown] = fb.SendFBMessage({}, lid, &message);
  EXPECT_TRUE(test::FailsWith(unknown, kErrUnknownServer));
  EXPECT_TRUE(recent_.Get(lid, response.id).fb);
  // No device of the recipient reached: no node.
  EXPECT_FALSE(fb.SendFBMessage({}, PhoneJID("5"), &message).second.has_value());
  EXPECT_TRUE(server_.sent.empty());
  EXPECT_TRUE(server_.waiters.empty());
}

TEST_F(MessageSenderTest, AGroupMessageApplicationGoesUnderTheSenderKey) {
  // As in the other group tests, the LID is needed for the name of the sender key, "10_1" with
  // device 1.
  peers_.at(me_)->SetLID(messaging_test::LidJID("10", 1));
  MessageSender sender = Sender();
  const JID group{.user = "120363", .server = "g.us"};
  FBMessageSender fb(*peers_.at(me_), sender, recent_, encryptor_, Logger());
  const ConsumerApplication message = ConsumerText("all");
  ASSERT_OK(fb.SendFBMessage({}, group, &message).second);

  ASSERT_EQ(server_.sent.size(), 1u);
  const Node& node = server_.sent[0];
  EXPECT_FALSE(std::get<std::string>(node.attrs.at("phash")).empty());
  const Node& last = node.GetChildren().back();
  EXPECT_EQ(last.tag, "enc");
  EXPECT_EQ(std::get<std::string>(last.attrs.at("type")), "skmsg");
  // Each member device gets the announcement of the key, and no content.
  const auto participants = node.GetChildByTag({"participants"}).GetChildren();
  ASSERT_FALSE(participants.empty());
  // The loop opens the group's copy for one member device only. This flag makes the test fail if
  // that device was not among the participants, when the loop would otherwise end without having
  // checked the content.
  bool member_read = false;
  for (const Node& to : participants) {
    const JID jid = std::get<JID>(to.attrs.at("jid"));
    auto transport =
        Decode<WAMsgTransport::MessageTransport>(Decrypt(jid, me_, to.GetChildren().at(0)));
    ASSERT_OK(transport);
    EXPECT_FALSE(transport->has_payload());
    const auto& skdm = transport->protocol().ancillary().skdm();
    EXPECT_EQ(skdm.groupid(), group.String());
    if (jid != PhoneJID("2", 0)) continue;
    // With the key announced, the member reads the group's copy and its application.
    DeviceSignalStore store(*peers_.at(jid));
    const signal::SenderKeyName name{.group_id = group.String(), .sender = {"10_1", 1}};
    ASSERT_OK(signal::GroupSessionBuilder(store).Process(
        {}, name,
        test::Must(signal::SenderKeyDistributionMessage::Parse(
            skdm.axolotlsenderkeydistributionmessage()))));
    const Bytes group_plaintext = test::Must(
        signal::GroupCipher(store, name)
            .Decrypt({}, test::Must(signal::SenderKeyMessage::Parse(*last.BytesContent()))));
    auto group_transport = Decode<WAMsgTransport::MessageTransport>(group_plaintext);
    ASSERT_OK(group_transport);
    auto application = subprotocol::DecodeFB(&group_transport->payload());
    ASSERT_OK(application);
    EXPECT_EQ(subprotocol::DecodeConsumer(&application->payload().subprotocol())
                  ->payload()
                  .content()
                  .messagetext()
                  .text(),
              "all");
    // The identifier was drawn by the send, so it is read from the node and compared with the one
    // inside the encrypted transport.
    EXPECT_EQ(group_transport->protocol().ancillary().backupdirective().messageid(),
              std::get<std::string>(node.attrs.at("id")));
    member_read = true;
  }
  EXPECT_TRUE(member_read);
}

// The attributes are compared as whole structures, so a field that a case does not name must be
// empty too. The helper starts from an empty message and lets each case fill in the payload.
TEST(FBMessageAttrsTest, FollowTheContent) {
  const auto consumer = [](auto fill) {
    ConsumerApplication message;
    fill(*message.mutable_payload());
    return GetAttrsFromFBConsumerMessage(message);
  };
  using Payload = WAConsumerApplication::ConsumerApplication_Payload;
  // An audio message marked as push-to-talk has its own media type, "ptt".
  EXPECT_EQ(
      consumer([](Payload& p) { p.mutable_content()->mutable_audiomessage()->set_ptt(true); }),
      (FBMessageAttrs{.type = "media", .media_type = "ptt"}));
  EXPECT_EQ(consumer([](Payload& p) { p.mutable_content()->mutable_reactionmessage(); }),
            (FBMessageAttrs{.type = "reaction", .decrypt_fail = "hide"}));
  EXPECT_EQ(consumer([](Payload& p) { p.mutable_content()->mutable_editmessage(); }),
            (FBMessageAttrs{.type = "text", .edit = "1", .decrypt_fail = "hide"}));
  EXPECT_EQ(consumer([](Payload& p) { p.mutable_content()->mutable_pollupdatemessage(); }),
            (FBMessageAttrs{.type = "poll", .decrypt_fail = "hide", .poll_type = "vote"}));
  // The key's `fromme` decides the edit code of a revocation: true gives "7". In the next case it
  // is not set, reads as false and gives "8".
  EXPECT_EQ(consumer([](Payload& p) {
              p.mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true);
            }),
            (FBMessageAttrs{.type = "text", .edit = "7", .decrypt_fail = "hide"}));
  EXPECT_EQ(consumer([](Payload& p) { p.mutable_applicationdata()->mutable_revoke(); }),
            (FBMessageAttrs{.type = "text", .edit = "8", .decrypt_fail = "hide"}));
  // A payload with neither content nor application data still gets a type, plain "text", and no
  // hint for a failed decryption.
  EXPECT_EQ(consumer([](Payload& p) { p.mutable_signal(); }), (FBMessageAttrs{.type = "text"}));
  // The other kind of application message is reported as a document even when it is empty, so the
  // result does not depend on any content being set.
  const WAArmadilloApplication::Armadillo armadillo;
  EXPECT_EQ(GetAttrsFromFBMessage(&armadillo),
            (FBMessageAttrs{.type = "media", .media_type = "document"}));
}

}  // namespace
}  // namespace ostrel::tamsel
