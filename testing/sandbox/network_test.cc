/*
 * Runs tamsel clients against a Sandbox and checks what Network does with their traffic: group and
 * direct messages, redelivery, retries, copies between linked devices, logout and device lists.
 * NetworkTest owns the sandbox, phone and network, and Link() connects a LinkedClient, whose
 * handler records the texts it accepts. Texts from contacts end in texts(), texts from a client in
 * the inboxes that WaitInbox() reads. Deliveries run beside the test body, so checks on them poll
 * or wait. A LinkedClient must go before the fixture, because its destructor still asks the
 * network.
 */
#include "testing/sandbox/network.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tamsel/account/usync.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/messaging/component/messaging.h"
#include "tamsel/store/sql/container.h"
#include "testing/sandbox/phone.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;
using test::Must;

const JID kAccount = tamsel::ParseJID("15550100@s.whatsapp.net").value();
const JID kAccountLid = tamsel::ParseJID("88800100@lid").value();
constexpr std::string_view kAlice = "4915550001";
constexpr std::string_view kBob = "4915550002";

// A client that runs one linked device of the account, as the gateway runs it: stored in its own
// database, with the decrypted-event buffer on, its message handler free to refuse.
class LinkedClient {
 public:
  // The members are ready before this body runs, so the database is already upgraded when
  // NewDevice() asks for it. The handler is attached before the caller connects, so no early
  // message is missed.
  LinkedClient(Sandbox& sandbox, const Network& network, std::uint16_t number) : network_(network) {
    device_ = container_->NewDevice();
    JID id = kAccount;
    id.device = number;
    JID lid = kAccountLid;
    lid.device = number;
    device_->SetIdentity(
        {.id = id,
         .lid = lid,
         .account = tamsel::SignedDeviceIdentity{.details = Bytes(8, 1),
                                                 .account_signature_key = Bytes(32, 2),
                                                 .account_signature = Bytes(64, 3),
                                                 .device_signature = Bytes(64, 4)}});
    Must(container_->PutDevice({}, *device_));
    client_ = std::make_unique<tamsel::Client>(device_, Logger());
    client_->service = {.url = sandbox.url(), .cert_root_key = sandbox.root_key()};
    messaging_ = std::make_unique<tamsel::Messaging>(
        *client_, tamsel::Messaging::Settings{.enable_decrypted_event_buffer = true});
    client_->AddEventHandlerWithSuccessStatus([this](const tamsel::Event& event) {
      // A sender key's announcement arrives as a message of its own, with no text.
      const auto* message = std::get_if<tamsel::events::Message>(&event);
      // These return true without touching refusals_, so a Refuse(1) is spent on a text and not on
      // a key announcement that comes first.
      if (message == nullptr || message->message == nullptr ||
          !message->message->has_conversation()) {
        return true;
      }
      const std::lock_guard lock(mutex_);
      // Returning false leaves the message unacknowledged, to be pushed again at the next login.
      // The refused text is not recorded, so it is delivered twice but listed once: after
      // Refuse(1) the first delivery takes the count from 1 to 0, and the second reaches
      // push_back.
      if (refusals_ > 0) {
        --refusals_;
        return false;
      }
      texts_.push_back(message->message->conversation());
      return true;
    });
  }

  // Once the device has answered everything pushed to it: a message handler still running when
  // the messaging part goes would find it gone.
  ~LinkedClient() {
    (void)test::Eventually([&] { return network_.unacknowledged(jid()) == 0; });
    // mutex_ and texts_ are declared last and so are destroyed first, while client_ still holds
    // the handler that uses them; the connection has to end before that. The messaging part goes
    // next because it was built on the client.
    client_->Disconnect();
    messaging_.reset();
  }

  tamsel::Client& client() { return *client_; }
  tamsel::Messaging& messaging() { return *messaging_; }
  JID jid() const { return device_->GetJID(); }
  tamsel::Device& device() { return *device_; }

  // The next `count` messages fail their handler, as a failed save does.
  void Refuse(int count) {
    const std::lock_guard lock(mutex_);
    refusals_ = count;
  }
  int refusals() const {
    const std::lock_guard lock(mutex_);
    return refusals_;
  }
  std::vector<std::string> texts() const {
    const std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  const Network& network_;
  // Declaration order matters from here on: the directory before the database in it, the pool
  // before the container, the device before the client. Destruction runs the other way round.
  test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ =
      Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  std::shared_ptr<tamsel::sqlstore::Container> container_ = [&] {
    auto container = Must(tamsel::sqlstore::Container::NewWithDB(*pool_, "sqlite", Logger()));
    Must(container->Upgrade({}));
    return container;
  }();
  std::shared_ptr<tamsel::Device> device_;
  std::unique_ptr<tamsel::Client> client_;
  std::unique_ptr<tamsel::Messaging> messaging_;
  mutable std::mutex mutex_;
  int refusals_ = 0;                // guarded by mutex_
  std::vector<std::string> texts_;  // guarded by mutex_
};

class NetworkTest : public ::testing::Test {
 protected:
  // The sessions end first: their handlers use the phone and the network.
  ~NetworkTest() override { sandbox_.reset(); }

  // A linked device that is logged in and has published its keys.
  std::unique_ptr<LinkedClient> Link(std::uint16_t number) {
    // Tests send right after this returns, so it waits until the network lists the device exactly
    // once. The checks are EXPECT because a fatal ASSERT needs a function that returns void.
    auto linked = std::make_unique<LinkedClient>(*sandbox_, network_, number);
    EXPECT_OK(linked->client().Connect());
    EXPECT_TRUE(test::Eventually(
        [&] { return std::ranges::count(network_.linked_devices(), linked->jid()) == 1; }));
    return linked;
  }

  static WAWebProtobufsE2E::Message Text(std::string text) {
    WAWebProtobufsE2E::Message message;
    message.set_conversation(std::move(text));
    return message;
  }

  const Context patience_ = Context().WithTimeout(test::kPatience);
  // Declared first because the phone and the network are constructed from it. The normal order
  // would also destroy it last, hence the reset in the destructor.
  std::unique_ptr<Sandbox> sandbox_ = Must(Sandbox::Start());
  Phone phone_{*sandbox_, tamsel::ParseJID("15550100:4@s.whatsapp.net").value(),
               tamsel::ParseJID("88800100:4@lid").value()};
  Network network_{*sandbox_, kAccount, kAccountLid, phone_.identity()};
};

// The devices list {0, 1} shows that both devices of a contact decrypted the text, and the id ties
// the inbox entry to this very send.
TEST_F(NetworkTest, EveryMemberDeviceOfAGroupDecryptsWhatTheAccountWrites) {
  std::unique_ptr<LinkedClient> linked = Link(4);
  const JID group = network_.CreateGroup("Team", {std::string(kAlice), std::string(kBob)});
  for (const std::string text : {"first to the team", "second to the team"}) {
    WAWebProtobufsE2E::Message message = Text(text);
    auto [response, sent] = linked->messaging().SendMessage(patience_, group, message);
    ASSERT_OK(sent);
    for (const std::string_view member : {kAlice, kBob}) {
      const Network::InboxEntry entry = Must(network_.WaitInbox(patience_, member, text));
      EXPECT_EQ(entry.id, response.id);
      EXPECT_EQ(entry.chat, group);
      EXPECT_EQ(entry.from, linked->jid());
      EXPECT_EQ(entry.devices, (std::vector<std::uint16_t>{0, 1}));
    }
  }
  // The phone reads the group too, as one of the account's devices.
  EXPECT_OK(network_.WaitInbox(patience_, "15550100", "second to the team"));
}

// The other direction: Alice writes, and Bob's two devices and the linked client read. The client
// gets the texts although CreateGroup() was given just the two contacts.
TEST_F(NetworkTest, AContactWritesInAGroupWithItsSenderKey) {
  std::unique_ptr<LinkedClient> linked = Link(4);
  const JID group = network_.CreateGroup("Team", {std::string(kAlice), std::string(kBob)});
  EXPECT_FALSE(network_.SendGroupText(patience_, "4915550003", group, "not a member"));
  for (const std::string text : {"hello team", "again"}) {
    ASSERT_OK(network_.SendGroupText(patience_, kAlice, group, text));
    const Network::InboxEntry entry = Must(network_.WaitInbox(patience_, kBob, text));
    EXPECT_EQ(entry.chat, group);
    EXPECT_EQ(entry.devices, (std::vector<std::uint16_t>{0, 1}));
  }
  ASSERT_TRUE(test::Eventually([&] { return linked->texts().size() == 2; }));
  EXPECT_EQ(linked->texts(), (std::vector<std::string>{"hello team", "again"}));
  // Alice's other device reads it too; the device that wrote it gets no copy.
  EXPECT_EQ(Must(network_.WaitInbox(patience_, kAlice, "again")).devices,
            (std::vector<std::uint16_t>{1}));
}

// Follows the pending count through a refusal and an absence: 0 once the first text is
// acknowledged, 1 after the refusal, 2 after a text sent while disconnected, and 0 again after the
// new login.
TEST_F(NetworkTest, WhatADeviceHasNotAcknowledgedComesAgainWhenItLogsIn) {
  std::unique_ptr<LinkedClient> linked = Link(4);
  ASSERT_OK(network_.SendText(patience_, kAlice, "while online"));
  ASSERT_TRUE(test::Eventually([&] { return linked->texts().size() == 1; }));
  // Has to reach zero before Refuse(), or the counts of 1 and 2 below could include this first
  // text.
  EXPECT_TRUE(test::Eventually([&] { return network_.unacknowledged(linked->jid()) == 0; }));

  // A refused message is left unacknowledged, as are those sent while the device is away.
  linked->Refuse(1);
  ASSERT_OK(network_.SendText(patience_, kAlice, "refused once"));
  ASSERT_TRUE(test::Eventually([&] { return linked->refusals() == 0; }));
  EXPECT_EQ(network_.unacknowledged(linked->jid()), 1u);
  linked->client().Disconnect();
  ASSERT_OK(network_.SendText(patience_, kBob, "while away"));
  EXPECT_EQ(network_.unacknowledged(linked->jid()), 2u);

  // The same client logs in again, so texts() still holds the first text, and the two pending ones
  // follow in the order they were sent: 1 + 2 = 3.
  ASSERT_OK(linked->client().Connect());
  ASSERT_TRUE(test::Eventually([&] { return linked->texts().size() == 3; }));
  EXPECT_EQ(linked->texts(),
            (std::vector<std::string>{"while online", "refused once", "while away"}));
  EXPECT_TRUE(test::Eventually([&] { return network_.unacknowledged(linked->jid()) == 0; }));
}

TEST_F(NetworkTest, AContactAnswersARetryReceiptWithANewSession) {
  std::unique_ptr<LinkedClient> linked = Link(4);
  ASSERT_OK(network_.SendText(patience_, kAlice, "first"));
  ASSERT_TRUE(test::Eventually([&] { return linked->texts().size() == 1; }));
  // The device loses its session with the contact: the next message does not decrypt, until a
  // retry receipt brings the device's keys and the contact starts over from them.
  ASSERT_OK(linked->device().Sessions()->DeleteSession({}, "4915550001:0"));
  ASSERT_OK(network_.SendText(patience_, kAlice, "second"));
  // The attempt that fails to decrypt adds nothing to texts(), so the count goes from 1 to 2 and
  // not to 3.
  ASSERT_TRUE(test::Eventually([&] { return linked->texts().size() == 2; }));
  EXPECT_EQ(linked->texts(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(NetworkTest, TheAccountsDevicesGetEachOthersCopies) {
  std::unique_ptr<LinkedClient> first = Link(4);
  std::unique_ptr<LinkedClient> second = Link(5);
  WAWebProtobufsE2E::Message message = Text("seen by both");
  ASSERT_OK(
      second->messaging()
          .SendMessage(patience_, tamsel::ParseJID("4915550001@s.whatsapp.net").value(), message)
          .second);
  EXPECT_TRUE(test::Eventually([&] { return first->texts().size() == 1; }));
  EXPECT_OK(network_.WaitInbox(patience_, kAlice, "seen by both"));
  const Network::InboxEntry phone = Must(network_.WaitInbox(patience_, "15550100", "seen by both"));
  EXPECT_EQ(phone.chat.String(), "4915550001@s.whatsapp.net");

  ASSERT_OK(network_.SendText(patience_, kAlice, "to every device"));
  EXPECT_TRUE(test::Eventually([&] { return first->texts().size() == 2; }));
  // One, where device 4 has two: the message that device 5 wrote itself does not come back to its
  // handler.
  EXPECT_TRUE(test::Eventually([&] { return second->texts().size() == 1; }));
}

// Unlike a device that merely disconnects, one that logged out has nothing kept for it: its
// pending count is 0 while the remaining device gets the text.
TEST_F(NetworkTest, ADeviceThatLogsOutIsNoLongerLinked) {
  std::unique_ptr<LinkedClient> first = Link(4);
  std::unique_ptr<LinkedClient> second = Link(5);
  // Copied before the logout, because jid() asks the device anew on each call and the last check
  // needs the name it had while linked.
  const JID gone = first->jid();
  ASSERT_OK(first->client().Logout(patience_));
  EXPECT_EQ(network_.linked_devices(), std::vector<JID>{second->jid()});
  ASSERT_OK(network_.SendText(patience_, kAlice, "after the logout"));
  EXPECT_TRUE(test::Eventually([&] { return second->texts().size() == 1; }));
  EXPECT_EQ(network_.unacknowledged(gone), 0u);
}

TEST_F(NetworkTest, ThePhoneReachesEveryLinkedDeviceWithAPeerMessage) {
  std::unique_ptr<LinkedClient> first = Link(4);
  std::unique_ptr<LinkedClient> second = Link(5);
  ASSERT_OK(network_.SendFromPhone(patience_, Text("from the phone")));
  for (LinkedClient* linked : {first.get(), second.get()}) {
    EXPECT_TRUE(test::Eventually(
        [&] { return linked->texts() == std::vector<std::string>{"from the phone"}; }));
  }
}

TEST_F(NetworkTest, DeviceListsAndNumberChecksCoverEveryPhoneNumber) {
  std::unique_ptr<LinkedClient> linked = Link(4);
  // Alice is asked about with a plus sign and on the legacy server; her answer comes back without
  // the plus and on s.whatsapp.net.
  const Node list = Must(tamsel::Usync(
      patience_, tamsel::QuerySender::Of(linked->client()),
      {kAccount, kAccountLid, tamsel::NewJID("+4915550001", tamsel::kLegacyUserServer)}, "query",
      "interactive", {MakeNode("devices", {{"version", std::string("2")}}), MakeNode("contact")}));
  std::vector<std::string> answers;
  for (const Node& user : list.GetChildrenByTag("user")) {
    std::string answer = tamsel::AttrGetter(user).OptionalJIDOrEmpty("jid").String();
    answer += " " + tamsel::AttrGetter(user.GetChildByTag({"contact"})).OptionalString("type");
    for (const Node& device : user.GetChildByTag({"devices", "device-list"}).GetChildren()) {
      answer += " " + tamsel::AttrGetter(device).OptionalString("id");
    }
    answers.push_back(std::move(answer));
  }
  // The account is asked about by its own devices under both of its names.
  EXPECT_EQ(answers,
            (std::vector<std::string>{"15550100@s.whatsapp.net in 0 4", "88800100@lid in 0 4",
                                      "4915550001@s.whatsapp.net in 0 1"}));
}

// Sending as a name without digits or as the account itself fails, while the inbox of a number
// that nobody wrote to is empty and no error.
TEST_F(NetworkTest, AContactIsAPhoneNumberOtherThanTheAccount) {
  EXPECT_FALSE(network_.SendText(patience_, "alice", "x"));
  EXPECT_FALSE(network_.SendText(patience_, "15550100", "x"));
  EXPECT_TRUE(network_.Inbox("4915550009").empty());
}

}  // namespace
}  // namespace ostrel::sandbox
