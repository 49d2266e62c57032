#include "tamsel/messaging/component/messaging.h"

#include <gtest/gtest.h>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/eventually.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;

class MessagingTest : public messaging_test::DevicesTest {};

// The parts meet over a real client: a send asks the client for devices, which fails cleanly
// while it is not connected.
TEST_F(MessagingTest, ASendWhileDisconnectedFailsAtTheDeviceLookup) {
  std::shared_ptr<Device> device = Paired(PhoneJID("1", 1));
  Client client(device, Logger());
  Messaging messaging(client, {});
  WAWebProtobufsE2E::Message message;
  message.set_conversation("hello");
  auto [response, sent] = messaging.SendMessage({}, PhoneJID("2"), message);
  EXPECT_TRUE(test::FailsWith(sent, kErrNotConnected)) << test::ErrorText(sent);
  EXPECT_FALSE(response.id.empty());
  EXPECT_EQ(response.sender, PhoneJID("1", 1));
}

TEST_F(MessagingTest, DisappearingTimersOnlyInChatsThatHaveThem) {
  std::shared_ptr<Device> device = Paired(PhoneJID("1", 1));
  Client client(device, Logger());
  Messaging messaging(client, {});
  EXPECT_EQ(
      test::ErrorText(messaging.SetDisappearingTimer({}, NewJID("9", kNewsletterServer), 24h)),
      "can't set disappearing time in a newsletter chat");
  EXPECT_TRUE(test::FailsWith(messaging.SetDisappearingTimer({}, NewJID("1-2", kGroupServer), 24h),
                              kErrNotConnected));
}

// Messaging over a client connected to the stand-in service, which pushes nodes and records the
// client's answers.
class ConnectedMessagingTest : public MessagingTest {
 protected:
  void SetUp() override {
    sandbox_ = test::Must(sandbox::Sandbox::Start());
    sandbox_->Handle("iq:privacy", [](sandbox::Session& session, const Node& query) {
      session.Send(sandbox::IQResult(
          query, std::vector<Node>{MakeNode(
                     "privacy", {},
                     std::vector<Node>{MakeNode(
                         "category", {{"name", S("readreceipts")}, {"value", S("none")}})})}));
    });
    client_ = std::make_unique<Client>(device_, Logger());
    client_->service.url = sandbox_->url();
    client_->service.cert_root_key = sandbox_->root_key();
    messaging_ =
        std::make_unique<Messaging>(*client_, Messaging::Settings{.synchronous_ack = true});
    client_->AddEventHandlerWithSuccessStatus([this](const Event& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
      const auto* receipt = std::get_if<events::Receipt>(&event);
      return receipt == nullptr || receipt->message_ids.front() != "REFUSED";
    });
    ASSERT_OK(client_->Connect());
    ASSERT_TRUE(client_->WaitForConnection(test::kPatience));
    session_ = test::Must(sandbox_->WaitSession(Context().WithTimeout(test::kPatience), 0));
  }

  void TearDown() override {
    if (messaging_) {
      ASSERT_OK(messaging_->WaitIdle(Context().WithTimeout(test::kPatience)));
    }
    client_->Disconnect();
    messaging_.reset();
    client_.reset();
  }

  static std::string S(std::string_view text) { return std::string(text); }

  Node WaitForAck(const std::string& id) {
    return test::Must(session_->WaitFor(Context().WithTimeout(test::kPatience), [&](const Node& n) {
      return n.tag == "ack" && AttrGetter(n).OptionalString("id") == id;
    }));
  }

  template <typename Kind>
  std::vector<Kind> EventsOf() {
    const std::lock_guard lock(mutex_);
    std::vector<Kind> found;
    for (const Event& event : events_) {
      if (const auto* kind = std::get_if<Kind>(&event)) found.push_back(*kind);
    }
    return found;
  }

  const JID me_ = PhoneJID("1", 1), alice_ = PhoneJID("2", 4);
  std::shared_ptr<Device> device_ = Paired(me_);
  std::unique_ptr<sandbox::Sandbox> sandbox_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Messaging> messaging_;
  std::shared_ptr<sandbox::Session> session_;
  std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

TEST_F(ConnectedMessagingTest, ReceiptsAreReportedAndARefusedOneStaysUnacknowledged) {
  const auto receipt = [&](std::string id) {
    return MakeNode(
        "receipt",
        {{"from", alice_}, {"id", std::move(id)}, {"t", S("1700000000")}, {"type", S("read")}});
  };
  session_->Send(receipt("REFUSED"));
  session_->Send(receipt("TAKEN"));
  WaitForAck("TAKEN");
  // Nodes are handled in order: the refused one was done with before.
  for (const Node& node : session_->Received()) {
    EXPECT_NE(AttrGetter(node).OptionalString("id"), "REFUSED") << node.XMLString();
  }
  const auto receipts = EventsOf<events::Receipt>();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[1].type, "read");
  EXPECT_EQ(receipts[1].source.sender, alice_);
}

TEST_F(ConnectedMessagingTest, AnUnreadableMessageIsReportedAndItsSendersNameStored) {
  session_->Send(MakeNode(
      "message",
      {{"from", alice_},
       {"id", S("U1")},
       {"t", S("1700000000")},
       {"type", S("text")},
       {"notify", S("Alice")}},
      std::vector<Node>{MakeNode("enc", {{"type", S("msg")}, {"v", S("2")}}, Bytes{1, 2, 3})}));
  WaitForAck("U1");
  ASSERT_TRUE(
      test::Eventually([&] { return EventsOf<events::UndecryptableMessage>().size() == 1; }));
  EXPECT_EQ(EventsOf<events::UndecryptableMessage>()[0].info.id, "U1");
  ASSERT_OK(messaging_->WaitIdle(Context().WithTimeout(test::kPatience)));
  const auto names = EventsOf<events::PushName>();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].new_push_name, "Alice");
  EXPECT_EQ(test::Must(device_->Contacts()->GetContact({}, alice_.ToNonAD())).push_name, "Alice");
  // The sender was asked to send it again.
  EXPECT_TRUE(
      test::Must(session_->WaitFor(Context().WithTimeout(test::kPatience), [](const Node& n) {
        return n.tag == "receipt" && AttrGetter(n).OptionalString("type") == "retry";
      })).tag == "receipt");
}

TEST_F(ConnectedMessagingTest, AReadReceiptObeysTheAccountsSetting) {
  ASSERT_OK(messaging_->MarkRead({}, {"M1"}, Time::FromUnix(1700000000), alice_.ToNonAD(), {}));
  ASSERT_OK(messaging_->MarkRead({}, {"M2"}, Time::FromUnix(1700000000), alice_.ToNonAD(), {},
                                 receipt_type::kPlayed));
  const auto sent_type = [&](const std::string& id) {
    return AttrGetter(test::Must(session_->WaitFor(Context().WithTimeout(test::kPatience),
                                                   [&](const Node& n) {
                                                     return n.tag == "receipt" &&
                                                            AttrGetter(n).OptionalString("id") ==
                                                                id;
                                                   })))
        .OptionalString("type");
  };
  EXPECT_EQ(sent_type("M1"), "read-self");
  EXPECT_EQ(sent_type("M2"), "played");
}

}  // namespace
}  // namespace ostrel::tamsel
