// History from the account's phone through a real client: the sandbox phone encrypts the
// notification to the linked device and keeps the chunk on an HTTPS media host of its own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tamsel/messaging/component/messaging.h"
#include "tamsel/messaging/test_devices.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/phone_history.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::tamsel {
namespace {

namespace hs = WAWebProtobufsHistorySync;
using messaging_test::LidJID;
using messaging_test::PhoneJID;
using ostrel::test::Eventually;
using ostrel::test::Must;

class HistoryThroughTheClientTest : public messaging_test::DevicesTest {
 protected:
  HistoryThroughTheClientTest() {
    client_.service.url = sandbox_->url();
    client_.service.cert_root_key = sandbox_->root_key();
    client_.service.ca_file = authority_->ca_file();
    client_.AddEventHandler([this](const Event& event) {
      if (const auto* history = std::get_if<events::HistorySync>(&event)) {
        const std::lock_guard lock(mutex_);
        chunks_.push_back(history->data);
      }
    });
    messaging_ = std::make_unique<Messaging>(client_, Messaging::Settings{});
  }
  ~HistoryThroughTheClientTest() override { client_.Disconnect(); }

  // A chunk of one text of Ada's.
  static hs::HistorySync OneText(hs::HistorySync::HistorySyncType type, const std::string& id,
                                 const std::string& text) {
    hs::HistorySync chunk;
    chunk.set_synctype(type);
    hs::Conversation& chat = *chunk.add_conversations();
    chat.set_id("4915550001@s.whatsapp.net");
    auto& record = *chat.add_messages()->mutable_message();
    record.mutable_key()->set_remotejid(chat.id());
    record.mutable_key()->set_id(id);
    record.mutable_message()->set_conversation(text);
    return chunk;
  }

  // Connects and waits until the sandbox knows the device linked; its session.
  std::shared_ptr<sandbox::Session> ConnectLinked() {
    EXPECT_OK(client_.Connect());
    EXPECT_TRUE(client_.WaitForConnection(ostrel::test::kPatience));
    auto session = Must(sandbox_->WaitSession(patience_, 0));
    EXPECT_TRUE(Eventually([&] { return network_.linked_devices() == std::vector<JID>{own_}; }));
    return session;
  }

  std::size_t Chunks() {
    const std::lock_guard lock(mutex_);
    return chunks_.size();
  }

  static bool IsReceipt(const Node& node, std::string_view type, const std::string& id) {
    const auto found = node.attrs.find("type");
    return node.tag == "receipt" && std::get<std::string>(node.attrs.at("id")) == id &&
           found != node.attrs.end() && std::get<std::string>(found->second) == type;
  }

  const Context patience_ = Context().WithTimeout(ostrel::test::kPatience);
  ostrel::test::LogCapture logs_;
  const std::unique_ptr<test::TestAuthority> authority_ = Must(test::TestAuthority::New());
  const std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  const JID own_ = PhoneJID("4917012345", 4);
  sandbox::Phone phone_{*sandbox_, own_, LidJID("777", 4)};
  sandbox::Network network_{*sandbox_, PhoneJID(own_.user), LidJID("777"), phone_.identity()};
  const std::unique_ptr<sandbox::PhoneHistory> history_ =
      Must(sandbox::PhoneHistory::Start(*sandbox_, network_, *authority_));
  std::shared_ptr<Device> device_ = Paired(own_);
  Client client_{device_, logs_.logger()};
  std::mutex mutex_;
  std::vector<HistoryChunk> chunks_;      // guarded by mutex_
  std::unique_ptr<Messaging> messaging_;  // last: its handlers use the rest
};

TEST_F(HistoryThroughTheClientTest, TheOwnPhonesChunkIsFetchedReportedConfirmedAndDeleted) {
  const auto session = ConnectLinked();
  ASSERT_FALSE(HasFailure());

  hs::HistorySync chunk = OneText(hs::HistorySync::INITIAL_BOOTSTRAP, "OLD1", "from last year");
  chunk.set_progress(100);
  chunk.mutable_conversations(0)->mutable_messages(0)->mutable_message()->set_messagesecret(
      std::string(32, 's'));

  // A stranger's notification first: handled in order, it would have come out first.
  const auto stranger = Must(history_->Send(patience_, chunk, {.from = "4915550999"}));
  const auto own = Must(history_->Send(patience_, chunk));
  ASSERT_OK(session->WaitFor(
      patience_, [&](const Node& node) { return IsReceipt(node, "hist_sync", own.message_id); }));
  ASSERT_TRUE(Eventually([&] { return history_->deleted().size() == 1; }));

  ASSERT_EQ(Chunks(), 1u);
  {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(chunks_[0]->conversations(0).messages(0).message().message().conversation(),
              "from last year");
  }
  EXPECT_EQ(history_->downloads(), 1);
  EXPECT_EQ(history_->deleted(), std::vector<std::string>{own.direct_path});
  const JID pn_chat = PhoneJID("4915550001");
  EXPECT_TRUE(Eventually([&] {
    return Must(device_->MsgSecrets()->GetMessageSecret({}, pn_chat, pn_chat, "OLD1")).secret ==
           Bytes(32, 's');
  }));
  // Both messages were decrypted and delivered; only the phone's was confirmed as history.
  for (const auto& [sent, type] : {std::pair{stranger, "inactive"}, std::pair{own, "sender"}}) {
    EXPECT_TRUE(session->WaitFor(
        patience_, [&](const Node& node) { return IsReceipt(node, type, sent.message_id); }));
  }
  for (const Node& node : session->Received()) {
    EXPECT_FALSE(IsReceipt(node, "hist_sync", stranger.message_id));
  }
}

// With the plaintext buffered, the phone's message is acknowledged only once its chunk is taken:
// while the handler stores the chunk, nothing of the message is confirmed; a chunk the handler
// could not store is handled again from the buffer, and confirmed once it is taken.
TEST_F(HistoryThroughTheClientTest, TheCarryingMessageIsAcknowledgedOnlyOnceItsChunkIsTaken) {
  messaging_.reset();  // its end takes the client's handlers with it
  messaging_ = std::make_unique<Messaging>(
      client_, Messaging::Settings{.enable_decrypted_event_buffer = true, .synchronous_ack = true});
  client_.timings.redelivery_wait = std::chrono::milliseconds(100);
  std::mutex mutex;
  std::condition_variable changed;
  int offered = 0;        // guarded by mutex
  bool released = false;  // guarded by mutex
  client_.AddConnectionEventHandler([&](const Event& event, std::uint64_t) {
    if (!std::holds_alternative<events::HistorySync>(event)) return Handled::kTaken;
    std::unique_lock lock(mutex);
    const int attempt = ++offered;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return attempt == 1 ? Handled::kNotStored : Handled::kTaken;
  });
  const auto session = ConnectLinked();
  ASSERT_FALSE(HasFailure());

  const auto own = Must(
      history_->Send(patience_, OneText(hs::HistorySync::RECENT, "OLD2", "kept until stored")));
  const auto confirmed = [&] {
    return std::ranges::any_of(session->Received(), [&](const Node& node) {
      return node.tag == "receipt" && std::get<std::string>(node.attrs.at("id")) == own.message_id;
    });
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, ostrel::test::kPatience, [&] { return offered == 1; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(confirmed()) << "confirmed while its chunk was being stored";
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Not stored the first time: offered again from the buffered plaintext, taken, confirmed.
  ASSERT_TRUE(Eventually(confirmed)) << "offered " << offered << " times";
  EXPECT_EQ(offered, 2);
  for (const std::string_view type : {"hist_sync", "sender"}) {
    EXPECT_TRUE(session->WaitFor(patience_, [&](const Node& node) {
      return IsReceipt(node, type, own.message_id);
    })) << type;
  }
  EXPECT_TRUE(Eventually([&] { return history_->deleted().size() == 1; }));
  EXPECT_EQ(history_->downloads(), 2);
}

}  // namespace
}  // namespace ostrel::tamsel
