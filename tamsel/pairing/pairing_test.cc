// Pairing against the sandbox and its phone, with the device stored in the client's tables.

#include "tamsel/pairing/pairing.h"

#include <gtest/gtest.h>

#include <future>

#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/sandbox/phone.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;
using sandbox::Phone;
using sqlstore::test::LidJID;
using sqlstore::test::PhoneJID;

class PairingTest : public ::testing::Test {
 protected:
  struct Linked {
    std::unique_ptr<Client> client;
    std::unique_ptr<Pairing> pairing;
  };

  Linked NewClient(std::shared_ptr<Device> device) {
    Linked linked{.client = std::make_unique<Client>(std::move(device), logs_.logger())};
    linked.client->service.url = sandbox_->url();
    linked.client->service.cert_root_key = sandbox_->root_key();
    linked.client->timings.reconnect_step = 1ms;
    linked.client->AddEventHandler([this](const Event& event) {
      const std::lock_guard lock(mutex_);
      seen_.push_back(std::string(EventName(event)));
    });
    linked.pairing = std::make_unique<Pairing>(*linked.client);
    // Subsystem of its own in time; here the code-pair notification goes straight to pairing.
    linked.client->SetNodeHandler(
        "notification", [pairing = linked.pairing.get()](const Context& ctx, const Node& node) {
          pairing->TryHandleCodePairNotification(ctx, node);
        });
    return linked;
  }

  bool Saw(std::string_view name) {
    return ostrel::test::Eventually([&] {
      const std::lock_guard lock(mutex_);
      return std::ranges::count(seen_, name) > 0;
    });
  }

  std::shared_ptr<sandbox::Session> Session(int index) {
    return Must(sandbox_->WaitSession(Context().WithTimeout(ostrel::test::kPatience), index));
  }

  std::int64_t DeviceRows() {
    return Must(pool_->QueryRow<std::int64_t>({}, "SELECT count(*) FROM tamsel_device")).value();
  }

  ostrel::test::LogCapture logs_;
  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  Phone phone_{*sandbox_, PhoneJID("4917012345", 4), LidJID("777", 4)};
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = sqlstore::test::OpenPool(dir_);
  std::shared_ptr<sqlstore::Container> container_ =
      sqlstore::test::UpgradedContainer(*pool_, Logger());
  const Context patience_ = Context().WithTimeout(ostrel::test::kPatience);
  std::mutex mutex_;
  std::vector<std::string> seen_;  // guarded by mutex_
};

TEST_F(PairingTest, ThePhoneScansAndTheDeviceLogsInAsItself) {
  const std::shared_ptr<Device> device = container_->NewDevice();
  {
    Linked linked = NewClient(device);
    const auto channel = Must(linked.pairing->GetQRChannel(patience_));
    ASSERT_OK(linked.client->Connect());
    const std::optional<QRChannelItem> code = Must(channel->Next(patience_));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->event, "code");
    EXPECT_EQ(code->timeout, 60s);
    EXPECT_TRUE(code->code.starts_with("ref-1,"));

    ASSERT_OK(phone_.Scan(*Session(0), code->code));
    ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(0)));
    EXPECT_EQ(Must(channel->Next(patience_))->event, "success");
    EXPECT_TRUE(Saw("Connected")) << "logged in again after the 515";
    EXPECT_EQ(sandbox_->session_count(), 2);
    EXPECT_EQ(DeviceRows(), 1);
    EXPECT_FALSE(logs_.Contains(Base64(device->adv_secret_key))) << "no log holds the QR secret";
  }

  // After a restart the stored device logs in.
  const std::shared_ptr<Device> stored = Must(container_->GetFirstDevice({}));
  ASSERT_EQ(stored->GetJID(), PhoneJID("4917012345", 4));
  EXPECT_EQ(stored->GetLID(), LidJID("777", 4));
  EXPECT_TRUE(Must(stored->Identities()->IsTrustedIdentity({}, "777_1:0", phone_.identity().pub)));
  Linked again = NewClient(stored);
  ASSERT_OK(again.client->Connect());
  EXPECT_TRUE(ostrel::test::Eventually([&] { return again.client->IsLoggedIn(); }));
}

// The pairing's connection is lost once the device is stored and its confirmation sent, before
// the service's 515: the device, linked now, connects again by itself and logs in as itself.
TEST_F(PairingTest, APairingWhoseConnectionIsLostBeforeThe515LogsInAsTheNewDevice) {
  Linked linked = NewClient(container_->NewDevice());
  const auto channel = Must(linked.pairing->GetQRChannel(patience_));
  ASSERT_OK(linked.client->Connect());
  const std::optional<QRChannelItem> code = Must(channel->Next(patience_));
  ASSERT_TRUE(code);
  ASSERT_OK(phone_.Scan(*Session(0), code->code));
  ASSERT_OK(Session(0)->WaitFor(patience_, [](const Node& node) {
    return node.tag == "iq" && node.GetOptionalChildByTag({"pair-device-sign"}).second;
  }));
  Session(0)->Close(0);
  EXPECT_TRUE(Saw("Connected")) << "logged in as the new device";
  EXPECT_EQ(sandbox_->session_count(), 2);
  EXPECT_TRUE(linked.client->IsLoggedIn());
  EXPECT_EQ(DeviceRows(), 1);
}

// The pairing ends (its codes or its time run out) after the phone's scan has given the device its
// identity and the confirmation is sent, but before the pairing has heard of its success (a
// handler before the QR channel's holds it): the end leaves the connection alone, so the
// service's 515 reconnects and the device logs in as itself.
TEST_F(PairingTest, APairingThatEndsAsItsScanIsConfirmedStillLogsIn) {
  Linked linked = NewClient(container_->NewDevice());
  std::promise<void> ended;
  std::shared_future<void> ended_seen = ended.get_future().share();
  linked.client->AddEventHandler([ended_seen](const Event& event) {
    if (std::holds_alternative<events::PairSuccess>(event)) ended_seen.wait();
  });
  CancelScope pairing(patience_);
  const auto channel = Must(linked.pairing->GetQRChannel(pairing.context()));
  ASSERT_OK(linked.client->Connect());
  const std::optional<QRChannelItem> code = Must(channel->Next(patience_));
  ASSERT_TRUE(code);
  ASSERT_OK(phone_.Scan(*Session(0), code->code));
  ASSERT_OK(Session(0)->WaitFor(patience_, [](const Node& node) {
    return node.tag == "iq" && node.GetOptionalChildByTag({"pair-device-sign"}).second;
  }));
  pairing.Cancel();
  while (Must(channel->Next(patience_))) {
  }
  // A disconnect that the end asked for runs on a task of its own: time for it to happen.
  (void)ostrel::test::Eventually([&] { return !linked.client->IsConnected(); }, 500ms);
  ended.set_value();
  ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(0)));
  EXPECT_TRUE(Saw("Connected")) << "logged in as the new device";
  EXPECT_EQ(sandbox_->session_count(), 2);
  EXPECT_TRUE(linked.client->IsLoggedIn());
}

// The owner may start over: the channel it gave up on ends later and must leave the new one's
// connection alone.
TEST_F(PairingTest, AnAbandonedChannelLeavesTheNextOnesConnection) {
  Linked linked = NewClient(container_->NewDevice());
  CancelScope abandoned;
  const auto first = Must(linked.pairing->GetQRChannel(abandoned.context()));
  ASSERT_OK(linked.client->Connect());
  ASSERT_TRUE(Must(first->Next(patience_)));

  linked.client->Disconnect();
  const auto second = Must(linked.pairing->GetQRChannel(patience_));
  ASSERT_OK(linked.client->Connect());
  ASSERT_TRUE(Must(second->Next(patience_)));
  abandoned.Cancel();
  std::optional<QRChannelItem> last;
  do {
    last = Must(first->Next(patience_));
  } while (last && last->event == "code");
  linked.pairing.reset();  // joins the first channel's end
  EXPECT_TRUE(linked.client->IsConnected());
}

TEST_F(PairingTest, ABadHMACOrSignatureIsRefusedAndStoresNothing) {
  for (const Phone::Fault fault : {Phone::Fault::kWrongHMAC, Phone::Fault::kWrongSignature}) {
    const int session = sandbox_->session_count();
    Linked linked = NewClient(container_->NewDevice());
    const auto channel = Must(linked.pairing->GetQRChannel(patience_));
    ASSERT_OK(linked.client->Connect());
    const std::optional<QRChannelItem> code = Must(channel->Next(patience_));
    ASSERT_TRUE(code);
    ASSERT_OK(phone_.Scan(*Session(session), code->code, fault));
    const Node refusal = Must(Session(session)->WaitFor(patience_, [](const Node& node) {
      return node.tag == "iq" && node.GetOptionalChildByTag({"error"}).second;
    }));
    const AttrMap& error = refusal.GetChildByTag({"error"}).attrs;
    EXPECT_EQ(std::get<std::string>(error.at("code")), "401");
    EXPECT_EQ(std::get<std::string>(error.at("text")),
              fault == Phone::Fault::kWrongHMAC ? "hmac-mismatch" : "signature-mismatch");
    std::optional<QRChannelItem> outcome;
    do {
      outcome = Must(channel->Next(patience_));
    } while (outcome && outcome->event == "code");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->event, "error");
    EXPECT_EQ(DeviceRows(), 0);
    EXPECT_FALSE(linked.client->Store()->HasID());
  }
}

TEST_F(PairingTest, PairingByCodeCompletes) {
  Linked linked = NewClient(container_->NewDevice());
  ASSERT_OK(linked.client->Connect());
  ASSERT_TRUE(ostrel::test::Eventually([&] { return linked.client->IsConnected(); }));
  const std::string code =
      Must(linked.pairing->PairPhone(patience_, "+49 170 12345", true, 1, "Chrome (Linux)"));
  ASSERT_EQ(code.size(), 9u);
  std::string typed = code;
  typed.erase(4, 1);
  ASSERT_OK(phone_.EnterCode(*Session(0), typed));
  ASSERT_OK(phone_.AwaitConfirmation(patience_, *Session(0)));
  EXPECT_TRUE(Saw("PairSuccess"));
  EXPECT_TRUE(Saw("Connected"));
  EXPECT_EQ(DeviceRows(), 1);
}

}  // namespace
}  // namespace ostrel::tamsel
