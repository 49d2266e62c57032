#include "tamsel/messaging/protocol_messages.h"

#include <gtest/gtest.h>

#include <map>

#include "base/compress.h"
#include "tamsel/messaging/history_sync.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "testing/support/eventually.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::tamsel {
namespace {

namespace e2e = WAWebProtobufsE2E;
using messaging_test::PhoneJID;
using ostrel::test::Eventually;
using ostrel::test::Must;

class ProtocolMessagesTest : public messaging_test::DevicesTest {
 protected:
  ProtocolMessagesTest() {
    WAWebProtobufsHistorySync::HistorySync chunk;
    chunk.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
    chunk.set_progress(100);
    compressed_chunk_ = Deflate(*Encode(chunk), Compression::kZlib);
  }

  std::unique_ptr<ProtocolMessages> Protocol(ProtocolMessages::Settings settings = {}) {
    return std::make_unique<ProtocolMessages>(
        *own_device_,
        ProtocolMessages::Hooks{
            .queue_history =
                [this](const Context& ctx,
                       std::shared_ptr<const e2e::HistorySyncNotification> notice,
                       HistorySyncLoop::Done done) {
                  ++queued_;
                  return history_.Enqueue(ctx, std::move(notice), std::move(done));
                },
            .dispatch = [this](const Event& event) { return Answer(event); },
            .app_state_recovery =
                [this](const Context&, const std::string& id,
                       const std::vector<const AppStateRecoveryResponse*>& results) {
                  recovery_ = id + ":" + std::to_string(results.size()) +
                              (results.at(0) == nullptr ? " none" : " one");
                  return true;
                },
            .send_node = [this](const Context&, const Node& node) { return Send(node); }},
        settings, Context(), Logger());
  }

  bool Record(const Event& event) {
    const std::lock_guard lock(mutex_);
    if (const auto* message = std::get_if<events::Message>(&event)) {
      messages_.push_back(*message);
    } else if (std::holds_alternative<events::HistorySync>(event)) {
      ++history_events_;
    }
    return fail_handlers_;
  }

  // What the handlers make of a resent message: answers_ by its id, else taken.
  Handled Answer(const Event& event) {
    Record(event);
    const auto* message = std::get_if<events::Message>(&event);
    const auto found = message == nullptr ? answers_.end() : answers_.find(message->info.id);
    return found == answers_.end() ? Handled::kTaken : found->second;
  }

  Result<void> Send(const Node& node) {
    const std::lock_guard lock(mutex_);
    sent_.push_back(node.tag + " " + std::get<std::string>(node.attrs.at("type")));
    return {};
  }

  std::vector<std::string> Sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

  e2e::ProtocolMessage HistoryNotice() {
    e2e::ProtocolMessage protocol;
    protocol.set_type(e2e::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    auto& notice = *protocol.mutable_historysyncnotification();
    notice.set_initialhistbootstrapinlinepayload(ToString(compressed_chunk_));
    notice.set_directpath("/hist");
    return protocol;
  }

  // A message node from `from` to the own device, holding `protocol`.
  Node Delivered(const JID& from, const std::string& id, const e2e::ProtocolMessage& protocol) {
    e2e::Message message;
    *message.mutable_protocolmessage() = protocol;
    DeviceEncryptor encryptor = Encryptor(*peers_.at(from));
    auto encrypted =
        Must(encryptor.EncryptForDevices({}, {own_}, id, ToBytes(*Encode(message)), {}, {}));
    return MakeNode("message",
                    {{"from", from},
                     {"id", id},
                     {"t", std::string("1700000000")},
                     {"type", std::string("text")}},
                    std::vector<Node>{encrypted.participants.at(0).GetChildren().at(0)});
  }

  MessageInfo FromPhone(std::uint16_t device = 0) {
    MessageInfo info;
    info.id = "P1";
    info.source.sender = PhoneJID(own_.user, device);
    info.source.is_from_me = true;
    return info;
  }

  const JID own_ = PhoneJID("4915550000", 2), phone_ = PhoneJID("4915550000", 0),
            stranger_ = PhoneJID("4915559999", 1);
  std::shared_ptr<Device> own_device_ = Paired(own_);
  std::shared_ptr<Device> phone_device_ = Paired(phone_);
  std::shared_ptr<Device> stranger_device_ = Paired(stranger_);
  Bytes compressed_chunk_;
  std::atomic<int> queued_ = 0;
  bool fail_handlers_ = false;
  std::map<std::string, Handled> answers_;
  std::string recovery_;
  std::mutex mutex_;
  std::vector<std::string> sent_;          // guarded by mutex_
  std::vector<events::Message> messages_;  // guarded by mutex_
  int history_events_ = 0;                 // guarded by mutex_
  std::vector<std::string> deleted_;       // guarded by mutex_
  HistorySyncLoop history_{own_device_,
                           {.delete_media = [this](const Context&, MediaType, std::string_view path,
                                                   ByteView, std::string_view) -> Result<void> {
                              const std::lock_guard lock(mutex_);
                              deleted_.push_back(std::string(path));
                              return {};
                            },
                            .dispatch = [this](const Event& event) { return Record(event); }},
                           {},
                           Context(),
                           Logger()};
};

// Only the account's own phone may hand this device history.
TEST_F(ProtocolMessagesTest, TheOwnPhonesHistoryIsFetchedReportedConfirmedAndDeleted) {
  auto protocol = Protocol();
  MessageDecryptor decryptor(*own_device_, locks_, Logger(), {});
  ReceiptActivity activity;
  MessageReceiver receiver(
      *own_device_, decryptor, locks_, activity,
      {.send_node = [this](const Context&, const Node& node) { return Send(node); },
       .on_message =
           [this](const MessageEvent& event) {
             return Record(events::Message{.info = event.info}) ? Handled::kRefused
                                                                : Handled::kTaken;
           },
       .on_protocol_message =
           [&](const Context& ctx, const MessageInfo& info, const e2e::ProtocolMessage& message) {
             return protocol->Handle(ctx, info, message);
           }},
      Logger());

  receiver.HandleEncryptedMessage({}, Delivered(stranger_, "S1", HistoryNotice()));
  receiver.HandleEncryptedMessage({}, Delivered(phone_, "H1", HistoryNotice()));
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard lock(mutex_);
    return sent_.size() == 3 && !deleted_.empty();
  }));
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(queued_.load(), 1);
  EXPECT_EQ(history_events_, 1);
  EXPECT_EQ(deleted_, std::vector<std::string>{"/hist"});
  // Both messages are still reported and delivered; the phone's is also confirmed.
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].info.id, "S1");
  EXPECT_FALSE(messages_[0].info.source.is_from_me);
  EXPECT_EQ(sent_[0], "receipt inactive");
  EXPECT_TRUE(std::ranges::count(sent_, "receipt hist_sync") == 1);
}

TEST_F(ProtocolMessagesTest, ManualDownloadsLeaveTheQueueAndMayLeaveTheReceipt) {
  const struct {
    bool manual, no_receipt;
    int queued;
    std::size_t receipts;
  } cases[] = {{false, false, 1, 1}, {false, true, 1, 1}, {true, false, 0, 1}, {true, true, 0, 0}};
  for (const auto& c : cases) {
    queued_ = 0;
    {
      const std::lock_guard lock(mutex_);
      sent_.clear();
    }
    auto protocol = Protocol({.manual_history_sync_download = c.manual,
                              .disable_manual_history_sync_receipt = c.no_receipt});
    EXPECT_EQ(protocol->Handle({}, FromPhone(), HistoryNotice()), ProtocolOutcome::kHandled);
    // A queued notification is confirmed once the loop has taken its chunk.
    if (c.queued > 0) {
      ASSERT_TRUE(Eventually([&] { return Sent().size() == c.receipts; }));
    }
    protocol->SendReceiptLater("END", "end");  // sent after any receipt of the notification
    ASSERT_TRUE(Eventually([&] { return !Sent().empty() && Sent().back() == "receipt end"; }));
    EXPECT_EQ(queued_.load(), c.queued) << c.manual << c.no_receipt;
    EXPECT_EQ(Sent().size() - 1, c.receipts) << c.manual << c.no_receipt;
  }
}

TEST_F(ProtocolMessagesTest, OnlyThePrimaryDevicesAnswersAreTaken) {
  e2e::ProtocolMessage resend;
  auto& response = *resend.mutable_peerdataoperationrequestresponsemessage();
  response.set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
  response.set_stanzaid("REQ1");
  WAWebProtobufsWeb::WebMessageInfo record;
  record.mutable_key()->set_remotejid("4915550001@s.whatsapp.net");
  record.mutable_key()->set_id("LOST1");
  record.set_messagetimestamp(1700000000);
  record.mutable_message()->set_conversation("found again");
  response.add_peerdataoperationresult();  // no answer in it
  response.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes("\xff\xff");
  response.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(*Encode(record));

  auto protocol = Protocol();
  EXPECT_EQ(protocol->Handle({}, FromPhone(3), resend),
            ProtocolOutcome::kHandled);  // a companion: ignored
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(protocol->Handle({}, FromPhone(), resend), ProtocolOutcome::kHandled);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].info.id, "LOST1");
  EXPECT_EQ(messages_[0].unavailable_request_id, "REQ1");
  EXPECT_EQ(messages_[0].message->conversation(), "found again");
  // A resent message that a handler refused or could not store is lost unless the whole answer
  // comes again; one not stored outweighs another's refusal, so that the answer is never refused
  // for good while a store fails.
  record.mutable_key()->set_id("LOST2");
  response.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(*Encode(record));
  struct Case {
    Handled lost1, lost2;
    ProtocolOutcome outcome;
  };
  for (const Case& c : {Case{Handled::kRefused, Handled::kTaken, ProtocolOutcome::kRedeliver},
                        Case{Handled::kTaken, Handled::kNotStored, ProtocolOutcome::kNotStored},
                        Case{Handled::kNotStored, Handled::kRefused, ProtocolOutcome::kNotStored},
                        Case{Handled::kRefused, Handled::kNotStored, ProtocolOutcome::kNotStored},
                        Case{Handled::kTaken, Handled::kTaken, ProtocolOutcome::kHandled}}) {
    answers_ = {{"LOST1", c.lost1}, {"LOST2", c.lost2}};
    messages_.clear();
    EXPECT_EQ(protocol->Handle({}, FromPhone(), resend), c.outcome);
    EXPECT_EQ(messages_.size(), 2u) << "every item is handed over";
  }

  e2e::ProtocolMessage recovery;
  auto& answer = *recovery.mutable_peerdataoperationrequestresponsemessage();
  answer.set_peerdataoperationrequesttype(e2e::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  answer.set_stanzaid("REQ2");
  answer.add_peerdataoperationresult();
  EXPECT_EQ(protocol->Handle({}, FromPhone(), recovery), ProtocolOutcome::kHandled);
  EXPECT_EQ(recovery_, "REQ2:1 none");
}

TEST_F(ProtocolMessagesTest, AReceiptNeedsAMessageId) {
  auto protocol = Protocol();
  EXPECT_OK(protocol->SendProtocolMessageReceipt({}, "", "peer_msg"));
  EXPECT_TRUE(Sent().empty());
  EXPECT_OK(protocol->SendProtocolMessageReceipt({}, "P9", "peer_msg"));
  EXPECT_EQ(Sent(), std::vector<std::string>{"receipt peer_msg"});
}

}  // namespace
}  // namespace ostrel::tamsel
