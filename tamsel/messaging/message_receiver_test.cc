/*
 * Drives a receiver end to end, from a node encrypted by one test device to what the receiver of
 * the other device sends and reports. The nodes are real ciphertexts made with the sender's
 * sessions, so handling one moves real session state in the store. The hooks write into the
 * fixture's records, and each test checks those records for the answer, the events and the retry
 * requests. Message ids matter: a test that reuses a node means a redelivery, and a new message
 * takes a new id. Most tests call the receiver on the test's own thread; the one on redelivery
 * does so on a single worker.
 */
#include "tamsel/messaging/message_receiver.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tamsel/crypto/cipher.h"
#include "tamsel/messaging/fb_message_sender.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/messaging/redelivery.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "testing/support/eventually.h"
#include "testing/support/fake_clock.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;

// Alice sends and Bob receives. The session locks, the database and the helpers that make devices
// come from the base fixture. The records below accumulate over a whole test, across several
// receivers too, so a test with more than one round either clears them or counts on from the
// earlier entries.
class MessageReceiverTest : public messaging_test::DevicesTest {
 protected:
  // A message node as the service delivers it, with one "enc" per text.
  Node Delivered(const std::string& id, const std::vector<std::string>& texts) {
    // Each text becomes its own message and so its own "enc" child: {"one", "two"} gives one node
    // with two encrypted elements, not one element with both texts.
    std::vector<WAWebProtobufsE2E::Message> messages;
    for (const std::string& text : texts) messages.emplace_back().set_conversation(text);
    return DeliveredMessages(id, messages);
  }
  Node DeliveredMessages(const std::string& id,
                         const std::vector<WAWebProtobufsE2E::Message>& messages) {
    // Encrypting advances Alice's session, so each call makes fresh ciphertexts even for equal
    // texts. To deliver the same message twice, keep the node and hand it over again instead of
    // calling this twice.
    std::vector<Node> children;
    for (const WAWebProtobufsE2E::Message& message : messages) {
      auto encrypted = Must(
          alice_encryptor_.EncryptForDevices({}, {bob_}, id, ToBytes(*Encode(message)), {}, {}));
      // EncryptForDevices wraps the ciphertext in one participant node per device. Bob is the only
      // recipient, so the first participant's first child is the "enc" element, which a delivered
      // message carries directly.
      children.push_back(encrypted.participants.at(0).GetChildren().at(0));
    }
    return MakeNode("message",
                    {{"from", alice_},
                     {"id", id},
                     {"t", std::string("1700000000")},
                     {"type", std::string("text")}},
                    std::move(children));
  }

  // `buffer` overwrites the flag in `options`, and reaches the receiver alone: the default
  // decryptor_ is built with its buffer on, whatever is passed here. A test that depends on the
  // plaintext not being buffered must pass a decryptor of its own as well. The hooks capture the
  // fixture, so the receiver must not outlive it.
  MessageReceiver Receiver(bool buffer, MessageReceiver::Options options = {},
                           MessageDecryptor* decryptor = nullptr) {
    options.enable_decrypted_event_buffer = buffer;
    return MessageReceiver(
        *bob_device_, decryptor != nullptr ? *decryptor : decryptor_, locks_, activity_,
        {.send_node = [this](const Context&, const Node& node) -> Result<void> {
           // Sending succeeds every time, so sent_ holds the receiver's answers in order. Retry
           // receipts go through their own hook and are not among them.
           sent_.push_back(node);
           return {};
         },
         .on_message =
             [this](const MessageEvent& event) {
               const std::string& text = event.raw_message->conversation();
               texts_.push_back(text);
               newsletter_metas_.push_back(event.newsletter_meta);
               // The text is recorded before the verdict, so texts_ counts the attempts: a message
               // refused once and then taken appears twice.
               return fail_handlers_ || refused_.contains(text) ? Handled::kRefused
                                                                : Handled::kTaken;
             },
         .on_fb_message =
             [this](const Event& event) {
               fb_events_.push_back(std::get<events::FBMessage>(event));
               return Handled::kTaken;
             },
         .on_undecryptable =
             [this](const events::UndecryptableMessage& event) {
               undecryptable_.push_back(event);
               return false;
             },
         .send_retry_receipt = [this](const Context&, const Node&, const MessageInfo&,
                                      bool) { ++retry_receipts_; },
         .update_push_name =
             [this](const Context&, const MessageInfo& info) {
               push_names_.push_back(info.push_name);
             },
         .run_in_background =
             [this](std::function<void(const Context&)> work) {
               // The work runs inline, before the handling call returns, so a test can check its
               // effects at once without waiting. The counter covers whatever is handed over, not
               // only buffer clean-ups.
               ++background_runs_;
               work({});
             },
         .left_unacknowledged =
             [this](const Node& node, const MessageInfo& info, LeftBecause why) {
               // hand_ is read at the time of the call, so it can be set after or before the
               // receiver is made. While it is null, a refused message is simply dropped, and the
               // test plays the service by delivering the node again.
               if (hand_ != nullptr) hand_->Left(node, info, why);
             },
         .hold_behind =
             [this](const Node& node, const MessageInfo& info) {
               return hand_ != nullptr && hand_->HoldIfBehind(node, info);
             }},
        Logger(), std::move(options));
  }

  // The tag of the i-th node sent, followed by its error code if it has one: "ack 488" for a
  // refusal, plain "ack" or "receipt" otherwise. Comparing with "ack" thus also proves that there
  // was no error. An index past the end throws, which fails the test.
  std::string SentKind(std::size_t i) const {
    const Node& node = sent_.at(i);
    const auto error = node.attrs.find("error");
    return node.tag + (error == node.attrs.end() ? "" : " " + std::get<std::string>(error->second));
  }

  // The order of these members matters: the devices are made from the addresses, and the encryptor
  // and decryptor from the devices, each in its initializer.
  const JID alice_ = PhoneJID("1", 1), bob_ = PhoneJID("2", 1);
  std::shared_ptr<Device> alice_device_ = Paired(alice_);
  std::shared_ptr<Device> bob_device_ = Paired(bob_);
  DeviceEncryptor alice_encryptor_ = Encryptor(*alice_device_);
  MessageDecryptor decryptor_{
      *bob_device_, locks_, Logger(), {.enable_decrypted_event_buffer = true}};
  ReceiptActivity activity_;
  std::vector<Node> sent_;
  std::vector<std::string> texts_;
  std::vector<events::FBMessage> fb_events_;
  std::vector<events::UndecryptableMessage> undecryptable_;
  int retry_receipts_ = 0;
  bool fail_handlers_ = false;
  std::set<std::string> refused_;  // texts whose handler fails
  Redelivery* hand_ = nullptr;     // where what is left unacknowledged is kept, if anywhere
  std::vector<std::string> push_names_;
  std::vector<std::optional<events::NewsletterMessageMeta>> newsletter_metas_;
  int background_runs_ = 0;
};

// A sender is matched by either of its addresses, whichever a message names: a text kept in hand
// behind an earlier one, named by the sender's number, holds back a later text that names the
// sender by its LID, once the earlier one was taken and the kept one refused again.
TEST_F(MessageReceiverTest, AMessageNamingTheSenderByItsLIDWaitsBehindOneKeptUnderItsNumber) {
  const JID lid{.user = "91", .device = 1, .server = std::string(kLidServer)};
  ASSERT_OK(bob_device_->LIDs()->PutLIDMapping({}, lid.ToNonAD(), alice_.ToNonAD()));
  // One worker, so that first handlings and repeated ones take turns, as the receiver requires.
  WorkerPool node_thread({}, "node thread", 1);
  // Empty at first because the hook below needs something to refer to before the receiver exists.
  // Nothing is queued until a message is handled, by which time it has been filled.
  std::optional<MessageReceiver> receiver;
  Redelivery hand({.queue_on_node_thread =
                       [&](std::function<void(const Context&)> work) {
                         return node_thread.Submit(std::move(work));
                       },
                   .handle_again =
                       [&](const Context& ctx, const Node& node, bool handled_before) {
                         receiver->HandleAgain(ctx, node, handled_before);
                       },
                   .owner_disconnects = [] { return std::uint64_t{0}; },
                   .reconnect = [](std::uint64_t) { return false; },
                   .first_wait = [] { return Duration(20ms); }},
                  Logger());
  hand_ = &hand;
  receiver.emplace(Receiver(true));
  // Runs `work` on the worker and waits until that is idle. The handlers read refused_ and write
  // texts_ there, so the test touches both only through this while repeated handlings may be under
  // way.
  const auto on_node_thread = [&](std::function<void()> work) {
    ASSERT_TRUE(node_thread.Submit([work = std::move(work)](const Context&) { work(); }));
    ASSERT_OK(node_thread.WaitIdle(Context().WithTimeout(test::kPatience)));
  };
  const Node one = Delivered("M1", {"one"}), two = Delivered("M2", {"two"});
  on_node_thread([&] {
    // "one" is refused and kept, which makes "two" wait unread behind it. Once only "two" is
    // refused, the next attempt takes "one", then looks at "two" and keeps it for its own refusal.
    refused_ = {"one", "two"};
    receiver->HandleEncryptedMessage({}, one);
    receiver->HandleEncryptedMessage({}, two);  // behind the first, not looked at
    refused_ = {"two"};
  });
  ASSERT_TRUE(test::Eventually([&] { return hand.held() == 1; }));  // one taken, two refused
  Node three = Delivered("M3", {"three"});
  // Only the address in the node changes. The mapping stored at the start is what ties this LID to
  // the number under which "two" is kept.
  three.attrs.insert_or_assign("from", lid);
  on_node_thread([&] { receiver->HandleEncryptedMessage({}, three); });
  EXPECT_EQ(hand.held(), 2u) << "the text by the LID waits behind the one kept";
  // Absence is checked on three counts: a message that went ahead would show as an event, as an
  // undecryptable message or as a retry request.
  on_node_thread([&] {
    EXPECT_EQ(retry_receipts_, 0);
    EXPECT_TRUE(undecryptable_.empty());
    EXPECT_EQ(std::ranges::count(texts_, "three"), 0);
    // From here the next attempt takes "two", and "three" can follow it, which empties the hand.
    refused_.clear();
  });
  EXPECT_TRUE(test::Eventually([&] { return hand.held() == 0; }));
  // The worker was declared first and would be destroyed last, after the receiver and the hand its
  // queued work refers to. Stopping it here ends that work while both still exist.
  node_thread.Stop();
}

TEST_F(MessageReceiverTest, DecryptsEveryElementAndAnswersWithOneReceipt) {
  MessageReceiver receiver = Receiver(true);
  const Node node = Delivered("M1", {"one", "two"});
  receiver.HandleEncryptedMessage({}, node);
  // The elements are dispatched in the order they have in the node, yet the node as a whole gets a
  // single answer.
  EXPECT_EQ(texts_, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].tag, "receipt");
  // The test leaves activity_ as constructed, and the receipt then carries this type.
  EXPECT_EQ(std::get<std::string>(sent_[0].attrs.at("type")), "inactive");

  // The same node again: handled already, so a receipt and no second event.
  receiver.HandleEncryptedMessage({}, node);
  EXPECT_EQ(texts_.size(), 2u);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].tag, "receipt");
}

// C1 starts a clean-up at time 0, and C2 at the same time does not. C3 comes after exactly 12
// hours and still starts none: the interval must be exceeded, as it is for C4 one second later.
// The nodes carry no push name, whose storing would add to the count of background runs.
TEST_F(MessageReceiverTest, OldBufferRowsAreDeletedAtMostEveryTwelveHours) {
  test::FakeClock clock;
  MessageReceiver receiver = Receiver(true, {.clock = &clock});
  const auto handle = [&](const std::string& id) {
    receiver.HandleEncryptedMessage({}, Delivered(id, {id}));
  };
  handle("C1");  // the first handled message of a client starts one
  handle("C2");
  clock.Advance(12h);
  handle("C3");
  EXPECT_EQ(background_runs_, 1);
  clock.Advance(1s);
  handle("C4");
  EXPECT_EQ(background_runs_, 2);
  EXPECT_EQ(texts_.size(), 4u);
}

TEST_F(MessageReceiverTest, PushNamesAreStoredUnlessTheyArePlaceholders) {
  struct Case {
    std::string push_name;
    bool messenger_mode;
    bool stored;
  };
  // An empty name and "-" are not stored in normal mode. "username" depends on the mode: an
  // ordinary name outside messenger mode, a placeholder within it.
  const Case cases[] = {
      {"Ann", false, true},      {"-", false, false},       {"", false, false},
      {"username", false, true}, {"username", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    push_names_.clear();
    MessageReceiver receiver =
        Receiver(false, {.messenger_mode = [m = c.messenger_mode] { return m; }});
    // A new id for each row keeps the messages distinct, so no row is answered as a repeat of the
    // one before.
    Node node = Delivered("P" + std::to_string(++n), {"hi"});
    node.attrs.insert_or_assign("notify", c.push_name);
    receiver.HandleEncryptedMessage({}, node);
    EXPECT_EQ(push_names_.size(), c.stored ? 1u : 0u) << c.push_name << " " << c.messenger_mode;
  }
}

TEST_F(MessageReceiverTest, ASynchronousNewsletterAckWaitsForTheHandlers) {
  const JID newsletter = NewJID("120363", kNewsletterServer);
  WAWebProtobufsE2E::Message message;
  message.set_conversation("news");
  message.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 'k'));
  // Newsletter messages come as a "plaintext" element, with no session involved. The two times in
  // "meta" differ in unit: the edit time is in milliseconds, so 1700000000500 is half a second
  // past 1700000000, while the original time is in seconds.
  const Node node = MakeNode(
      "message", {{"from", newsletter}, {"id", std::string("N1")}, {"t", std::string("1")}},
      std::vector<Node>{MakeNode("plaintext", {}, ToBytes(*Encode(message))),
                        MakeNode("meta", {{"msg_edit_t", std::string("1700000000500")},
                                          {"original_msg_t", std::string("1600000000")}})});
  // Two 0xff bytes are no valid protobuf message: both have the continuation bit set, so the first
  // field tag never ends.
  const Node garbled = MakeNode(
      "message", {{"from", newsletter}, {"id", std::string("N2")}, {"t", std::string("1")}},
      std::vector<Node>{MakeNode("plaintext", {}, Bytes{0xff, 0xff})});

  MessageReceiver synchronous = Receiver(false, {.synchronous_ack = true});
  fail_handlers_ = true;
  synchronous.HandleEncryptedMessage({}, node);
  EXPECT_TRUE(sent_.empty());
  fail_handlers_ = false;
  synchronous.HandleEncryptedMessage({}, node);
  synchronous.HandleEncryptedMessage({}, garbled);  // nothing to refuse: acknowledged
  // Three handlings give two acknowledgements: none for the refused one, one for its repeat and
  // one for the garbled node. The garbled node adds no text, so texts_ holds "news" twice.
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(texts_, (std::vector<std::string>{"news", "news"}));
  ASSERT_TRUE(newsletter_metas_.at(0));
  EXPECT_EQ(newsletter_metas_[0]->edit_ts, Time::FromUnixMillis(1'700'000'000'500));
  EXPECT_EQ(newsletter_metas_[0]->original_ts, Time::FromUnix(1'600'000'000));
  // Its secret is kept for the votes and reactions that may follow.
  EXPECT_EQ(
      Must(bob_device_->MsgSecrets()->GetMessageSecret({}, newsletter, newsletter, "N1")).secret,
      Bytes(32, 'k'));

  // Without synchronous acks the node is acknowledged whatever the handlers say.
  MessageReceiver asynchronous = Receiver(false);
  fail_handlers_ = true;
  asynchronous.HandleEncryptedMessage({}, node);
  // Index 2 because sent_ still holds the two acknowledgements of the synchronous receiver.
  EXPECT_EQ(SentKind(2), "ack");
}

TEST_F(MessageReceiverTest, BadCiphertextAsksForARetryAndReportsTheMessage) {
  MessageReceiver receiver = Receiver(false);
  Node node = Delivered("M2", {"lost"});
  // Flips one bit in the last byte of the encrypted element, leaving the node itself well formed,
  // so that the failure comes from decryption and not from parsing the node.
  std::get<Bytes>(std::get<std::vector<Node>>(node.content)[0].content).back() ^= 1;
  receiver.HandleEncryptedMessage({}, node);
  EXPECT_TRUE(texts_.empty());
  ASSERT_EQ(undecryptable_.size(), 1u);
  EXPECT_EQ(undecryptable_[0].info.id, "M2");
  EXPECT_EQ(retry_receipts_, 1);
  ASSERT_EQ(sent_.size(), 1u);
  // The acknowledgement carries no error code: the node is settled with the service, and the retry
  // receipt is what brings the message back.
  EXPECT_EQ(SentKind(0), "ack");
}

// A database that another connection holds past its busy time-out cannot take the decryption:
// that is no message that cannot be read. It stays unanswered, with no retry receipt and no event,
// and the sessions as they were, so that the same node decrypts when it comes again.
TEST_F(MessageReceiverTest, AStoreThatCannotWriteLeavesTheMessageForDeliveryAgain) {
  for (const bool buffer : {true, false}) {
    SCOPED_TRACE(buffer ? "with the buffer" : "without the buffer");
    // The decryptor must match the receiver here, since the two modes store a decryption
    // differently and both have to leave the session untouched when the write fails.
    MessageDecryptor decryptor(*bob_device_, locks_, Logger(),
                               {.enable_decrypted_event_buffer = buffer});
    MessageReceiver receiver = Receiver(buffer, {}, &decryptor);
    const Node node = Delivered(buffer ? "B1" : "B2", {"first contact"});  // a pre-key message
    {
      // A second pool on the same file stands in for another connection. Its transaction blocks
      // the write until the end of this block; `held` is destroyed before the pool it came from,
      // and the lock is gone before the node is handled again.
      auto other = Must(sql::Pool::Open({}, {{.path = dir_ / "client.db"}}));
      const sql::Transaction held = Must(other->Begin({}));
      receiver.HandleEncryptedMessage({}, node);
    }
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(retry_receipts_, 0);
    EXPECT_TRUE(undecryptable_.empty());
    EXPECT_TRUE(texts_.empty());

    // The very same ciphertext decrypts now, which it could not if the failed attempt had advanced
    // the session.
    receiver.HandleEncryptedMessage({}, node);
    EXPECT_EQ(texts_, std::vector<std::string>{"first contact"});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].tag, "receipt");
    sent_.clear();
    texts_.clear();
    // A new session for the next round.
    Must(bob_device_->Sessions()->DeleteSession({}, alice_.SignalAddress()));
    // Both ends must forget the session: with Alice's gone she has to start a new one, so the next
    // round again begins with a pre-key message.
    Must(alice_device_->Sessions()->DeleteSession({}, bob_.SignalAddress()));
  }
}

TEST_F(MessageReceiverTest, RefusalsAndFailedHandlers) {
  MessageReceiver receiver = Receiver(true);
  receiver.HandleEncryptedMessage(
      {},
      MakeNode("message", {{"from", alice_}, {"id", std::string("E")}, {"t", std::string("1")}}));
  // A message node with nothing in it to decrypt is refused with an error code instead of being
  // left to come again.
  EXPECT_EQ(SentKind(0), "ack 488");

  receiver.HandleEncryptedMessage({}, MakeNode("message", {{"from", alice_}}));  // no id
  // Without an id the node is not answered at all, so the count stays at the one refusal above.
  EXPECT_EQ(sent_.size(), 1u);

  // A handler that fails leaves the node unanswered, and its redelivery is handled again.
  fail_handlers_ = true;
  const Node node = Delivered("M3", {"retry me"});
  receiver.HandleEncryptedMessage({}, node);
  EXPECT_EQ(sent_.size(), 1u);
  fail_handlers_ = false;
  // The first handling already moved the session past this ciphertext. It can be read a second
  // time because the decryptor kept its plaintext.
  receiver.HandleEncryptedMessage({}, node);
  EXPECT_EQ(texts_, (std::vector<std::string>{"retry me", "retry me"}));
  EXPECT_EQ(sent_.back().tag, "receipt");
}

// A message whose secret cannot be stored just then (here its table is gone, as a store that
// cannot be written) is refused only where it can be read when it comes again: with the buffer,
// its plaintext is kept and it is taken with its secret the next time; without, its session has
// moved on and a second delivery would be an old counter, so it is dispatched now, without the
// secret, and acknowledged.
TEST_F(MessageReceiverTest, AMessageWhoseSecretCannotBeStoredIsRefusedOnlyWhereItComesAgain) {
  MessageDecryptor unbuffered{*bob_device_, locks_, Logger(), {}};
  for (const bool buffer : {true, false}) {
    SCOPED_TRACE(buffer ? "with the buffer" : "without");
    texts_.clear();
    sent_.clear();
    // Receiver and decryptor change together: the choice between refusing and dispatching is right
    // only if the receiver's flag tells whether the plaintext was really kept.
    MessageReceiver receiver = Receiver(buffer, {}, buffer ? &decryptor_ : &unbuffered);
    const std::string id = buffer ? "S1" : "S2";
    WAWebProtobufsE2E::Message poll;
    poll.set_conversation("with a secret");
    poll.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
    const Node node = DeliveredMessages(id, {poll});
    const auto stored_secret = [&] {
      return Must(bob_device_->MsgSecrets()->GetMessageSecret({}, alice_, alice_, id)).secret;
    };

    // Renaming the table makes just the storing of the secret fail, while sessions and buffer stay
    // writable. Decryption therefore succeeds, and the failure comes after it. Renaming it back
    // restores the table with its rows.
    Must(pool_->Exec({}, "ALTER TABLE tamsel_message_secrets RENAME TO secrets_away"));
    receiver.HandleEncryptedMessage({}, node);
    Must(pool_->Exec({}, "ALTER TABLE secrets_away RENAME TO tamsel_message_secrets"));
    if (!buffer) {
      EXPECT_EQ(texts_, std::vector<std::string>{"with a secret"});
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(SentKind(0), "receipt");
      EXPECT_FALSE(stored_secret().has_value());
      continue;
    }
    EXPECT_TRUE(texts_.empty()) << "refused before its event";
    EXPECT_TRUE(sent_.empty()) << "unacknowledged";

    receiver.HandleEncryptedMessage({}, node);
    EXPECT_EQ(texts_, std::vector<std::string>{"with a secret"});
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(SentKind(0), "receipt");
    EXPECT_TRUE(stored_secret().has_value());
  }
}

TEST_F(MessageReceiverTest, AVersion3ElementArrivesAsAMessageApplicationOrIsRefusedWith491) {
  MessageReceiver receiver = Receiver(false);
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("fb");
  WAMsgApplication::MessageApplication application;
  Must(subprotocol::Set(*application.mutable_payload()->mutable_subprotocol(), consumer));
  const std::string app_bytes = *Encode(application);
  // A well-formed transport whose application payload is marked as version 4. It parses, and is
  // refused only for that version.
  WAMsgTransport::MessageTransport wrong_version;
  *wrong_version.mutable_payload()->mutable_applicationpayload() = *WrapSubProtocol(application, 4);

  const auto deliver = [&](const std::string& id, const std::string& plaintext) {
    // The extra attribute "v" = "3" on the encrypted element is what sends the plaintext down the
    // message-application path instead of decoding it as an ordinary message.
    auto encrypted = Must(alice_encryptor_.EncryptForDevices({}, {bob_}, id, ToBytes(plaintext), {},
                                                             {{"v", std::string("3")}}));
    receiver.HandleEncryptedMessage(
        {}, MakeNode("message",
                     {{"from", alice_},
                      {"id", id},
                      {"t", std::string("1700000000")},
                      {"type", std::string("text")}},
                     std::vector<Node>{encrypted.participants.at(0).GetChildren().at(0)}));
  };
  deliver("F1", Must(DeviceTransportV3(&app_bytes, nullptr, nullptr)));
  ASSERT_EQ(fb_events_.size(), 1u);
  const auto& text = std::get<std::shared_ptr<const WAConsumerApplication::ConsumerApplication>>(
      fb_events_[0].message);
  EXPECT_EQ(text->payload().content().messagetext().text(), "fb");
  EXPECT_EQ(fb_events_[0].info.id, "F1");
  EXPECT_EQ(SentKind(0), "receipt");
  // The two kinds of event are exclusive: a version 3 element does not reach the handler of
  // ordinary messages.
  EXPECT_TRUE(texts_.empty());

  // Both elements decrypt and fail only afterwards: F2 for the version of its payload, F3 because
  // its bytes are no protobuf message. Each gets an acknowledgement with an error and no event.
  deliver("F2", *Encode(wrong_version));
  deliver("F3", "\xff\xff");
  EXPECT_EQ(fb_events_.size(), 1u);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(SentKind(1), "ack 491");
  EXPECT_EQ(SentKind(2), "ack 491");
}

TEST_F(MessageReceiverTest, BotAnswersOpenWithTheInvokingMessagesSecret) {
  const JID bot = NewJID("867", kBotServer), bob_lid = messaging_test::LidJID("20", 1);
  // The key of a bot's answer is bound to the address of whoever asked, here Bob's LID, so the
  // device must know its LID before the answer arrives.
  bob_device_->SetLID(bob_lid);
  const Bytes secret(32, 9);
  // Filed under the chat with the bot, Bob as sender and the id of his question. The answer names
  // that id in the "target_id" of its "meta" element, which is how the receiver finds the secret.
  Must(bob_device_->MsgSecrets()->PutMessageSecret({}, bot, bob_lid, "ASK", secret));

  WAWebProtobufsE2E::Message answer;
  answer.set_conversation("beep");
  MessageInfo info;
  info.source.sender = bot;
  // The stored secret is not used directly: it first goes through the bot derivation, and the key
  // then depends on the answer's id, the bot and Bob's LID too. If any of these differs on the
  // receiving side, the answer does not open.
  const MsgSecretKey key =
      GenerateMsgSecretKey("", bot, "ANSWER", bob_lid, ApplyBotMessageHKDF(secret));
  const Bytes iv(12, 1);
  WAWebProtobufsE2E::MessageSecretMessage sealed;
  sealed.set_enciv(ToString(iv));
  // The additional data is authenticated along with the ciphertext, so both sides must derive the
  // same.
  sealed.set_encpayload(
      ToString(Must(gcmutil::Encrypt(key.key, iv, ToBytes(*Encode(answer)), key.additional_data))));
  const auto delivered = [&](Bytes content) {
    return MakeNode(
        "message", {{"from", bot}, {"id", std::string("ANSWER")}, {"t", std::string("1")}},
        std::vector<Node>{MakeNode("meta", {{"target_id", std::string("ASK")}}),
                          MakeNode("enc", {{"type", std::string("msmsg")}, {"v", std::string("2")}},
                                   std::move(content))});
  };

  MessageReceiver receiver = Receiver(false);
  receiver.HandleEncryptedMessage({}, delivered(ToBytes(*Encode(sealed))));
  EXPECT_EQ(texts_, std::vector<std::string>{"beep"});
  EXPECT_EQ(sent_.back().tag, "receipt");

  // A tampered answer is refused with the code for a missing secret, and asks no retry.
  sealed.mutable_encpayload()->back() ^= 1;
  receiver.HandleEncryptedMessage({}, delivered(ToBytes(*Encode(sealed))));
  EXPECT_EQ(SentKind(sent_.size() - 1), "ack 495");
  EXPECT_EQ(retry_receipts_, 0);
  // The failure is still reported as an undecryptable message, as for a broken session ciphertext;
  // only the answer to the node differs.
  EXPECT_EQ(undecryptable_.size(), 1u);
}

}  // namespace
}  // namespace ostrel::tamsel
