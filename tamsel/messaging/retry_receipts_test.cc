/*
 * Plays both ends of a retry in one process: two paired devices, Alice and Bob, each with its own
 * encryptor, session locks and memory of sent messages. Nothing travels between them by itself.
 * What a side sends lands in a vector, and a test reads it there or hands it on to the other side.
 * An answer needs the message to be remembered under the same chat and id that the receipt names,
 * so the tests fill `recent_` first. All tests but the last call HandleRetryReceipt directly and
 * find its outcome on return; the last one runs background tasks and steers them with a gate.
 */
#include "tamsel/messaging/retry_receipts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/defer.h"
#include "base/digest.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;

// Alice sends to Bob; Bob fails to decrypt, asks again, and Alice answers.
class RetryReceiptsTest : public messaging_test::DevicesTest {
 protected:
  // Remembers `message` as sent by Alice and returns the node that Bob would get for it.
  // Encrypting for Bob also leaves Alice with a session for his device, which later answers in the
  // same test build on. Only the first child of the first participant is put into the node.
  Node Delivered(const std::string& id, const WAWebProtobufsE2E::Message& message) {
    // The chat is the plain number, without the device part that `bob_` has. The receipts built
    // here name the same chat, otherwise the lookup would miss the message.
    Must(recent_.Add({}, PhoneJID("2"), id, &message, nullptr));
    auto encrypted =
        Must(alice_encryptor_.EncryptForDevices({}, {bob_}, id, ToBytes(*Encode(message)), {}, {}));
    return MakeNode("message", {{"from", alice_}, {"id", id}, {"t", std::string("1700000000")}},
                    std::vector<Node>{encrypted.participants.at(0).GetChildren().at(0)});
  }

  // Bob's first retry receipt for Alice's message `id` in their chat, as it reaches Alice.
  std::pair<Receipt, Node> RetryFor(const std::string& id) {
    Receipt receipt;
    receipt.source.sender = bob_;
    receipt.source.chat = PhoneJID("2");
    return {receipt,
            MakeNode(
                "receipt", {{"from", bob_}},
                std::vector<Node>{MakeNode(
                    "retry", {{"id", id}, {"t", std::string("1")}, {"count", std::string("1")}})})};
  }

  // The hooks keep a reference to `sent`, not a copy, so the vector must outlive the RetryReceipts
  // that gets them. Both sides count their requests to the phone in the one `phone_`.
  RetryReceipts::Hooks Capture(std::vector<Node>& sent) {
    return {.send_node = [&sent](const Context&, const Node& node) -> Result<void> {
              sent.push_back(node);
              return {};
            },
            .request_from_phone = [this](const Context&, const MessageInfo&) { ++phone_; }};
  }

  // Members are built from top to bottom and destroyed in reverse. The two RetryReceipts stand
  // last because they hold references to the devices, encryptors, locks and vectors above them.
  const JID alice_ = PhoneJID("1", 1), bob_ = PhoneJID("2", 1);
  std::shared_ptr<Device> alice_device_ = Paired(alice_);
  std::shared_ptr<Device> bob_device_ = Paired(bob_);
  SessionLocks bob_locks_;
  DeviceEncryptor alice_encryptor_ = Encryptor(*alice_device_);
  DeviceEncryptor bob_encryptor_ = Encryptor(*bob_device_);
  RecentMessages recent_, bob_recent_;
  std::vector<Node> to_alice_, to_bob_;
  int phone_ = 0;
  // Neither side gets a retry store or a lookup hook, so a message is found only if it was added
  // to that side's RecentMessages.
  RetryReceipts bob_retries_{*bob_device_, bob_recent_,        nullptr, bob_encryptor_,
                             bob_locks_,   Capture(to_alice_), {},      Logger()};
  RetryReceipts alice_retries_{*alice_device_, recent_,          nullptr, alice_encryptor_,
                               locks_,         Capture(to_bob_), {},      Logger()};
};

TEST_F(RetryReceiptsTest, TheAnswerToARetryReceiptDecrypts) {
  WAWebProtobufsE2E::Message message;
  message.set_conversation("second time lucky");
  Node node = Delivered("R1", message);
  // Flipping one bit of the ciphertext makes Bob's decryption fail. Only this copy of the node
  // changes; the message Alice remembers stays intact for the answer.
  std::get<Bytes>(std::get<std::vector<Node>>(node.content)[0].content).back() ^= 1;

  MessageDecryptor decryptor(*bob_device_, bob_locks_, Logger(), {});
  ReceiptActivity activity;
  std::vector<std::string> texts;
  MessageReceiver receiver(
      *bob_device_, decryptor, bob_locks_, activity,
      {.send_node = [&](const Context&, const Node& sent) -> Result<void> {
         // Other nodes the receiver sends are dropped. An ordinary receipt would land beside the
         // retry receipt and break the count of one below.
         if (sent.tag == "receipt") to_alice_.push_back(sent);
         return {};
       },
       .on_message =
           [&](const MessageEvent& event) {
             texts.push_back(event.raw_message->conversation());
             return Handled::kTaken;
           },
       .on_undecryptable = [](const events::UndecryptableMessage&) { return false; },
       .send_retry_receipt =
           [&](const Context& ctx, const Node& failed, const MessageInfo& info, bool identity) {
             bob_retries_.SendRetryReceipt(ctx, failed, info, identity);
           }},
      Logger());
  receiver.HandleEncryptedMessage({}, node);
  ASSERT_EQ(to_alice_.size(), 1u);
  const Node retry = to_alice_[0];
  EXPECT_EQ(std::get<std::string>(retry.attrs.at("type")), "retry");
  EXPECT_FALSE(retry.GetOptionalChildByTag({"keys"}).second);  // first attempt: no keys
  // The first attempt also asks Bob's own phone for the message.
  EXPECT_EQ(phone_, 1);

  // The service hands Bob's receipt to Alice with Bob as its sender.
  Node delivered_retry = retry;
  delivered_retry.attrs.insert_or_assign("from", bob_);
  delivered_retry.attrs.insert_or_assign("t", std::string("1700000001"));
  auto receipts = ParseReceipt(delivered_retry, {.id = alice_}, Logger());
  ASSERT_TRUE(receipts.has_value()) << receipts.error().text();
  ASSERT_TRUE(
      alice_retries_.HandleRetryReceipt({}, receipts->receipts.at(0), delivered_retry).has_value());
  ASSERT_EQ(to_bob_.size(), 1u);
  Node answer = to_bob_[0];
  // The answer repeats the attempt number that the receipt gave, on the encrypted child.
  EXPECT_EQ(std::get<std::string>(answer.GetChildren().at(0).attrs.at("count")), "1");

  // The captured node is addressed from Alice's point of view. Bob's receiver needs the sender in
  // `from` to pick the session to decrypt with.
  answer.attrs.insert_or_assign("from", alice_);
  receiver.HandleEncryptedMessage({}, answer);
  // Exactly one text shows that the damaged first delivery raised no message event.
  EXPECT_EQ(texts, std::vector<std::string>{"second time lucky"});
}

TEST_F(RetryReceiptsTest, TheAnswerCarriesTheChildrenOfTheFirstSend) {
  WAWebProtobufsE2E::Message poll;
  poll.mutable_pollcreationmessage()->set_name("lunch?");
  Delivered("P1", poll);  // Alice now has a session with Bob and remembers the poll
  // Unlike the node from RetryFor, this one has the outer id, time and type as well, since the
  // Receipt is parsed from it and not filled in by hand.
  const Node retry = MakeNode("receipt",
                              {{"from", bob_},
                               {"id", std::string("P1")},
                               {"t", std::string("1")},
                               {"type", std::string("retry")}},
                              std::vector<Node>{MakeNode("retry", {{"id", std::string("P1")},
                                                                   {"t", std::string("1")},
                                                                   {"count", std::string("1")}})});
  auto receipts = ParseReceipt(retry, {.id = alice_}, Logger());
  ASSERT_TRUE(receipts.has_value()) << receipts.error().text();
  ASSERT_TRUE(alice_retries_.HandleRetryReceipt({}, receipts->receipts.at(0), retry).has_value());
  ASSERT_EQ(to_bob_.size(), 1u);
  std::vector<std::string> tags;
  for (const Node& child : to_bob_[0].GetChildren()) tags.push_back(child.tag);
  // The order of the children is checked too: the ciphertext comes first, then the identity, then
  // the metadata that marks the message as the creation of a poll.
  EXPECT_EQ(tags, (std::vector<std::string>{"enc", "device-identity", "meta"}));
  EXPECT_EQ(std::get<std::string>(to_bob_[0].GetChildByTag({"meta"}).attrs.at("polltype")),
            "creation");
}

TEST_F(RetryReceiptsTest, CountsAreBoundedAndKeysComeFromTheSecondAttempt) {
  const Node failed =
      MakeNode("message", {{"from", alice_}, {"id", std::string("X")}, {"t", std::string("5")}},
               std::vector<Node>{MakeNode("enc", {{"type", std::string("msg")}})});
  MessageInfo info;
  info.id = "X";
  // Six requests for one id give four receipts, the value of kMaxReceiptsSent; the fifth and sixth
  // send nothing. The phone is asked on the first of them only.
  for (int i = 0; i < 6; ++i) bob_retries_.SendRetryReceipt({}, failed, info, false);
  ASSERT_EQ(to_alice_.size(), 4u);
  EXPECT_FALSE(to_alice_[0].GetOptionalChildByTag({"keys"}).second);
  EXPECT_TRUE(to_alice_[1].GetOptionalChildByTag({"keys"}).second);
  EXPECT_EQ(phone_, 1);

  // A message that the sender says it resent twice continues from there, with keys.
  const Node resent =
      MakeNode("message", {{"from", alice_}, {"id", std::string("Y")}, {"t", std::string("5")}},
               std::vector<Node>{
                   MakeNode("enc", {{"type", std::string("msg")}, {"count", std::string("2")}})});
  // `info` still says X, whose counter is used up, yet a receipt goes out because the node says Y.
  // A counter that starts at the sender's 2 gives 2 + 1 = 3, which is past the first attempt: keys
  // are included and the phone is not asked again.
  bob_retries_.SendRetryReceipt({}, resent, info, false);
  EXPECT_EQ(std::get<std::string>(to_alice_.back().GetChildByTag({"retry"}).attrs.at("count")),
            "3");
  EXPECT_TRUE(to_alice_.back().GetOptionalChildByTag({"keys"}).second);
  EXPECT_EQ(phone_, 1);

  // An unknown message gets no answer.
  Receipt receipt;
  receipt.source.sender = bob_;
  receipt.source.chat = PhoneJID("2");
  EXPECT_EQ(test::ErrorText(alice_retries_.HandleRetryReceipt(
                {}, receipt,
                MakeNode("receipt", {},
                         std::vector<Node>{MakeNode("retry", {{"id", std::string("Z")},
                                                              {"t", std::string("1")},
                                                              {"count", std::string("1")}})}))),
            "couldn't find message Z");
}

// A receipt that asks for a new session without bringing keys has them fetched; a fetch that
// fails ends the answer with the failure as the request gave it, or with the device's own.
TEST_F(RetryReceiptsTest, AFailedKeyFetchEndsTheAnswerWithItsCause) {
  using Answer = Result<std::map<JID, Result<PreKeyBundle>>>;
  // What the fetch hook returns and the exact error text the answer must then end with.
  struct Case {
    Answer answer;
    std::string error;
  };
  // The three levels at which a fetch can fail: the whole request, whose text passes through
  // unchanged; the one device, whose error gets a prefix; and an answer without the device, which
  // is reported with its JID and the number of results, here 0.
  const std::vector<Case> cases = {
      {Fail("no route to the service"), "no route to the service"},
      {std::map<JID, Result<PreKeyBundle>>{{bob_, Fail("item-not-found")}},
       "failed to fetch prekeys: item-not-found"},
      {std::map<JID, Result<PreKeyBundle>>{},
       "didn't get prekey bundle for 2:1@s.whatsapp.net (response size: 0)"},
  };
  WAWebProtobufsE2E::Message message;
  message.set_conversation("ask twice");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.error);
    RetryReceipts::Hooks hooks = Capture(to_bob_);
    hooks.fetch_prekeys = [&](const Context&, const std::vector<JID>& devices) {
      // Only the device that asked may be fetched, not the other devices of the account.
      EXPECT_EQ(devices, std::vector<JID>{bob_});
      return each.answer;
    };
    // A new object for each case starts with empty counters and no record of recreated sessions,
    // so no case depends on the ones before it.
    RetryReceipts retries(*alice_device_, recent_, nullptr, alice_encryptor_, locks_, hooks, {},
                          Logger());
    Delivered("F1", message);
    auto [receipt, node] = RetryFor("F1");
    // RetryFor gives attempt 1. Attempt 2 without a keys child makes the handler fetch a bundle,
    // and so reach the hook.
    std::get<std::vector<Node>>(node.content)[0].attrs.insert_or_assign("count", std::string("2"));
    EXPECT_EQ(test::ErrorText(retries.HandleRetryReceipt({}, receipt, node)), each.error);
  }
}

TEST_F(RetryReceiptsTest, AMessageApplicationIsAnsweredAsVersion3WithItsFrankingTag) {
  // A first message gives Alice a session with Bob.
  WAWebProtobufsE2E::Message first;
  first.set_conversation("hello");
  const Node delivered = Delivered("W1", first);
  // Bob decrypts the first message as well, so that his side holds the session before the answer
  // arrives.
  Must(Decode<WAWebProtobufsE2E::Message>(Decrypt(bob_, alice_, delivered.GetChildren().at(0))));

  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("again");
  WAMsgApplication::MessageApplication application;
  Must(subprotocol::Set(*application.mutable_payload()->mutable_subprotocol(), consumer));
  application.mutable_metadata()->set_frankingkey(std::string(32, 'k'));
  // Here the end-to-end message is null and the application is set, the reverse of what Delivered
  // does. This is what leads to the version 3 answer.
  Must(recent_.Add({}, PhoneJID("2"), "F1", nullptr, &application));

  Receipt receipt;
  receipt.source.sender = bob_;
  receipt.source.chat = PhoneJID("2");
  ASSERT_OK(alice_retries_.HandleRetryReceipt(
      {}, receipt,
      MakeNode("receipt", {{"from", bob_}},
               std::vector<Node>{MakeNode("retry", {{"id", std::string("F1")},
                                                    {"t", std::string("1700000000")},
                                                    {"count", std::string("1")}})})));
  ASSERT_EQ(to_bob_.size(), 1u);
  const Node& answer = to_bob_[0];
  EXPECT_EQ(std::get<std::string>(answer.attrs.at("type")), "text");
  ASSERT_EQ(answer.GetChildren().size(), 2u);
  const Node& enc = answer.GetChildren()[0];
  EXPECT_EQ(std::get<std::string>(enc.attrs.at("v")), "3");
  const auto transport = Must(Decode<WAMsgTransport::MessageTransport>(Decrypt(bob_, alice_, enc)));
  const std::string& app_bytes = transport.payload().applicationpayload().payload();
  // The tag is computed over the application bytes as they were sent. Encoding the decoded
  // application again would not do, because protobuf does not promise the same bytes each time.
  const ByteArray<32> tag = HmacSha256(std::string(32, 'k'), app_bytes);
  EXPECT_TRUE(std::ranges::equal(
      *answer.GetChildren()[1].GetChildByTag({"franking_tag"}).BytesContent(), tag));
  // Unwraps the layers from outside in, transport, application, consumer message, to show that the
  // text survived the resend.
  const auto decoded = Must(subprotocol::DecodeFB(&transport.payload()));
  EXPECT_EQ(Must(subprotocol::DecodeConsumer(&decoded.payload().subprotocol()))
                .payload()
                .content()
                .messagetext()
                .text(),
            "again");
}

TEST_F(RetryReceiptsTest, TheApplicationSeesEachAnswerAndMayCancelIt) {
  ostrel::test::LogCapture logs;
  std::vector<std::string> asked;
  RetryReceipts::Hooks hooks = Capture(to_bob_);
  hooks.pre_retry_callback = [&](const Receipt& receipt, const std::string& id, int retry_count,
                                 const WAWebProtobufsE2E::Message* message) {
    asked.push_back(fmt::format("{} {} #{} {}", receipt.source.sender, id, retry_count,
                                message ? message->conversation() : "(application)"));
    // Refuses C1 alone. The handler still reports success for it, as the ASSERT_OK in the loop
    // requires: a cancelled answer is no failure.
    return id != "C1";
  };
  RetryReceipts retries(*alice_device_, recent_, {}, alice_encryptor_, locks_, hooks, {},
                        logs.logger());
  WAWebProtobufsE2E::Message message;
  message.set_conversation("maybe");
  Delivered("C1", message);
  Delivered("C2", message);
  const WAMsgApplication::MessageApplication application;
  // An empty application is enough, since the callback only gets a null message for it. The
  // session with Bob exists from the two Delivered calls.
  Must(recent_.Add({}, PhoneJID("2"), "C3", nullptr, &application));

  for (const char* id : {"C1", "C2", "C3"}) {
    const auto [receipt, node] = RetryFor(id);
    ASSERT_OK(retries.HandleRetryReceipt({}, receipt, node));
  }
  const std::string bob = bob_.String();
  EXPECT_EQ(asked, (std::vector<std::string>{bob + " C1 #1 maybe", bob + " C2 #1 maybe",
                                             bob + " C3 #1 (application)"}));
  // C1 was asked about but left no node, so C2 and C3 move up to the first two places.
  ASSERT_EQ(to_bob_.size(), 2u);
  EXPECT_EQ(std::get<std::string>(to_bob_[0].attrs.at("id")), "C2");
  EXPECT_EQ(std::get<std::string>(to_bob_[1].attrs.at("id")), "C3");
  EXPECT_TRUE(logs.Contains("Cancelled retry receipt in PreRetryCallback"));
}

TEST_F(RetryReceiptsTest, AnswersRunAllAtOnceUnlessLimited) {
  std::mutex mutex;
  std::condition_variable_any changed;
  // `inside` is the number of lookups waiting at the gate now; `entered` counts those that have
  // come in since set_open was last called.
  int inside = 0, entered = 0;  // guarded by mutex
  bool open = false;            // guarded by mutex
  const auto set_open = [&](bool value) {
    {
      const std::lock_guard lock(mutex);
      open = value;
      entered = 0;
    }
    changed.notify_all();
  };
  // Returns false when the time runs out. `ready` runs with the mutex held, so it may read the
  // guarded values directly.
  const auto wait_until = [&](auto ready, Duration patience = ostrel::test::kPatience) {
    std::unique_lock lock(mutex);
    return Context().WithTimeout(patience).Wait(changed, lock, ready).has_value();
  };
  RetryReceipts::Hooks hooks = Capture(to_bob_);
  // Each answer waits in the lookup of a message remembered nowhere while the gate is shut.
  hooks.get_message_for_retry = [&](const JID&, const JID&, const std::string&) {
    // This wait heeds the gate alone, not the cancellation of the client. The null result then
    // ends the answer before anything is sent, so the unguarded `to_bob_` is not written from
    // several tasks.
    std::unique_lock lock(mutex);
    ++inside;
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --inside;
    changed.notify_all();
    return std::shared_ptr<const WAWebProtobufsE2E::Message>();
  };
  CancelScope client;
  auto retries = std::make_unique<RetryReceipts>(*alice_device_, recent_, nullptr, alice_encryptor_,
                                                 locks_, hooks, client.context(), Logger());
  // Declared after `retries`, so it runs before it is destroyed. If an assertion returned early
  // with the gate shut, the destructor would otherwise join tasks that never end.
  const Defer let_go([&] { set_open(true); });  // before the answers are joined, also on failure
  const auto [receipt, node] = RetryFor("Q");

  // A limit set and lifted again leaves none: five answers wait side by side.
  retries->SetMaxParallelRetryReceiptHandling(2);
  retries->SetMaxParallelRetryReceiptHandling(0);
  // Both rounds send the same receipt, 5 + 3 = 8 times in all, which stays below the 9 of
  // kMaxAnswersPerDevice. If the limit of two were still in force, `inside` would stop at 2.
  for (int i = 0; i < 5; ++i) retries->TryHandleRetryReceipt(receipt, node);
  ASSERT_TRUE(wait_until([&] { return inside == 5; }));
  set_open(true);
  // All five must be gone before the gate shuts again, or a straggler could be counted in the
  // second round.
  ASSERT_OK(retries->WaitIdle({}));

  // With a limit of one, one answer runs; those still waiting give up when the client stops.
  set_open(false);
  retries->SetMaxParallelRetryReceiptHandling(1);
  for (int i = 0; i < 3; ++i) retries->TryHandleRetryReceipt(receipt, node);
  ASSERT_TRUE(wait_until([&] { return inside > 0; }));
  // The others have every chance to get past the limit, which they must not.
  EXPECT_FALSE(wait_until([&] { return entered > 1; }, 100ms));
  // Cancelling has to come before the gate opens. The other way round, the running answer could
  // finish and free its place, and the next one would enter the lookup.
  client.Cancel();
  {
    // Opened by hand because set_open would also reset `entered`, which must keep its count for
    // the last check.
    const std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_until([&] { return inside == 0; }));
  retries.reset();  // joins every answer
  // After the join no task can change `entered` any more, so 1 is final: two of the three answers
  // never reached the lookup. This lock is released before `let_go` runs and takes the same mutex.
  const std::lock_guard lock(mutex);
  EXPECT_EQ(entered, 1);
}

}  // namespace
}  // namespace ostrel::tamsel
