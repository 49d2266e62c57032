// How the client handles what the service pushes while other work waits: the notification kinds
// that may wait long never hold up each other or the nodes behind them, a device-list change
// waits for a lookup of the same cache rather than interleave with it, and with synchronous
// acknowledgements a call is acknowledged only after its handlers ran.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "tamsel/client/linked_account.h"
#include "tamsel/store/noop_store.h"
#include "tamsel/types/participant_hash.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

using client_test::LinkedAccount;
using test::Eventually;

const JID kAlice{.user = "4915550001", .server = std::string(kUserServer)};

Node Notification(std::string type, std::string id, std::vector<Node> children, JID from = kAlice) {
  return MakeNode("notification",
                  {{"type", std::move(type)}, {"id", std::move(id)}, {"from", std::move(from)}},
                  std::move(children));
}

int Count(sandbox::Session& session, const std::function<bool(const Node&, AttrUtility&)>& match) {
  int found = 0;
  for (const Node& node : session.Received()) {
    AttrUtility attrs = AttrGetter(node);
    found += match(node, attrs);
  }
  return found;
}

bool Acknowledged(sandbox::Session& session, std::string_view id) {
  return Count(session, [&](const Node& node, AttrUtility& attrs) {
           return node.tag == "ack" && attrs.OptionalString("id") == id;
         }) > 0;
}

int PreKeyUploads(sandbox::Session& session) {
  return Count(session, [](const Node& node, AttrUtility& attrs) {
    return node.tag == "iq" && attrs.OptionalString("xmlns") == "encrypt" &&
           attrs.OptionalString("type") == "set";
  });
}

TEST(NodeHandlingTest, AppStateSyncsHeldOnTheirLockDelayNeitherPreKeysNorTheNodesBehind) {
  LinkedAccount account;
  sandbox::Session& session = account.session();
  ASSERT_EQ(PreKeyUploads(session), 1) << "the upload at login";
  std::unique_lock sync_lock(account.client().app_state().sync_mutex());

  // More app-state syncs than their queue holds: one waits on the lock, the queue fills, and the
  // last ones are dropped rather than hold up node handling. (That a dropped one is delivered
  // again under synchronous acknowledgements is shown against the sandbox's network.)
  const std::size_t syncs = NotificationService::kQueuedPerKind + 3;
  for (std::size_t i = 0; i < syncs; ++i) {
    ASSERT_TRUE(session.Send(Notification(
        "server_sync", fmt::format("S{}", i),
        {MakeNode("collection", {{"name", std::string("regular")}, {"version", std::int64_t{2}}})},
        kServerJID)));
  }
  account.sandbox().set_server_prekey_count(3);
  ASSERT_TRUE(session.Send(Notification(
      "encrypt", "E1", {MakeNode("count", {{"value", std::int64_t{3}}})}, kServerJID)));
  ASSERT_TRUE(session.Send(
      Notification("status", "T1", {MakeNode("set", {}, ToBytes(std::string_view("away")))})));

  EXPECT_TRUE(Eventually([&] { return PreKeyUploads(session) == 2; }))
      << "the pre-key top-up waited for the app-state lock";
  EXPECT_TRUE(Eventually([&] { return account.Count<events::UserAbout>() == 1; }))
      << "node handling waited for room in a queue";

  sync_lock.unlock();
  ASSERT_OK(account.client().notifications().WaitIdle(LinkedAccount::Patient()));
}

// A user whose entry holds no devices yet: a lookup asks the service for it while a change
// notification for the same user arrives. The change applies to what the lookup stored.
TEST(NodeHandlingTest, ADeviceListChangeWaitsForALookupOfTheSameUser) {
  LinkedAccount account;
  sandbox::Session& session = account.session();
  UserDevices& devices = account.client().user_devices();
  const auto device = [](std::uint16_t number) {
    JID jid = kAlice;
    jid.device = number;
    return jid;
  };
  devices.Put(kAlice, {});

  std::mutex mutex;
  std::optional<Node> query;  // guarded by mutex
  account.sandbox().Handle("iq:usync", [&](sandbox::Session&, const Node& node) {
    const Node& user = node.GetChildByTag({"usync", "list", "user"});
    if (AttrGetter(user).OptionalJIDOrEmpty("jid") != kAlice) return;
    const std::lock_guard lock(mutex);
    query = node;  // answered by the test, once the change is on its way
  });
  Result<std::vector<JID>> looked_up = Fail("not yet");
  std::thread lookup(
      [&] { looked_up = devices.GetUserDevices(LinkedAccount::Patient(), {kAlice}); });
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard lock(mutex);
    return query.has_value();
  }));

  const std::vector<JID> after{device(0), device(1), device(2)};
  ASSERT_TRUE(session.Send(
      Notification("devices", "D1",
                   {MakeNode("add", {{"device_hash", ParticipantListHashV2(after)}},
                             std::vector{MakeNode("device", {{"jid", device(2)}})})})));
  ASSERT_TRUE(Eventually([&] { return Acknowledged(session, "D1"); }));
  {
    const std::lock_guard lock(mutex);
    std::vector<Node> listed;
    for (const std::uint16_t id : {0, 1}) {
      listed.push_back(MakeNode("device", {{"id", std::int64_t{id}}}));
    }
    ASSERT_TRUE(session.Send(sandbox::IQResult(
        *query,
        std::vector{MakeNode(
            "usync", {},
            std::vector{MakeNode(
                "list", {},
                std::vector{MakeNode(
                    "user", {{"jid", kAlice}},
                    std::vector{MakeNode(
                        "devices", {},
                        std::vector{MakeNode("device-list", {}, std::move(listed))})})})})})));
  }
  lookup.join();
  ASSERT_OK(looked_up);
  EXPECT_EQ(*looked_up, (std::vector<JID>{device(0), device(1)}));
  EXPECT_TRUE(Eventually([&] {
    const std::optional<DeviceCache> cached = devices.Get(kAlice);
    return cached && cached->devices == after;
  })) << "the change was applied to the entry the lookup replaced";
}

// An application that refuses calls from its handler: with synchronous acknowledgements the
// refusal reaches the service before the acknowledgement does.
TEST(NodeHandlingTest, WithSynchronousAcksACallIsAcknowledgedAfterItsHandlers) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"}});
  device->SetAllStores(store);
  WhatsAppClientOptions options;
  options.service.url = sandbox->url();
  options.service.cert_root_key = sandbox->root_key();
  options.messaging.synchronous_ack = true;
  WhatsAppClient client(device, Logger(), std::move(options));
  client.core().AddEventHandler([&](const Event& event) {
    if (const auto* offer = std::get_if<events::CallOffer>(&event)) {
      (void)client.calls().RejectCall({}, offer->meta.from, offer->meta.call_id);
    }
  });
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  auto session = test::Must(sandbox->WaitSession(LinkedAccount::Patient(), 0));

  ASSERT_TRUE(session->Send(MakeNode(
      "call", {{"from", kAlice}, {"id", std::string("c1")}},
      std::vector{MakeNode("offer", {{"call-id", std::string("X")}, {"call-creator", kAlice}})})));
  ASSERT_OK(session->WaitFor(LinkedAccount::Patient(), [](const Node& node) {
    return node.tag == "ack" && AttrGetter(node).OptionalString("class") == "call";
  }));
  std::vector<std::string> order;
  for (const Node& node : session->Received()) {
    if (node.tag == "call" || node.tag == "ack") order.push_back(node.tag);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"call", "ack"}));
  client.core().Disconnect();
}

}  // namespace
}  // namespace ostrel::tamsel
