#include "tamsel/client/whatsapp_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/store/noop_store.h"
#include "tamsel/store/sql/container.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel {
namespace {

TEST(WhatsAppClientTest, FacadesShareTheClientAndComponentsHandleTheirNodes) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  test::LogCapture logs;
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  const JID own{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"};
  device->SetIdentity({.id = own});
  device->SetAllStores(store);
  // Declared before the client, which may still dispatch while it is destroyed.
  std::mutex mutex;
  std::vector<Event> events;
  WhatsAppClient client(device, logs.logger());
  client.core().service.url = sandbox->url();
  client.core().service.cert_root_key = sandbox->root_key();
  client.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  });

  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  // A second facade sees the same connection.
  EXPECT_TRUE(test::FailsWith(client.DangerousInternals().Connect({}), kErrAlreadyConnected));

  // A call node from the service reaches the calls component through the handler table.
  auto session = test::Must(sandbox->WaitSession(Context().WithTimeout(test::kPatience), 0));
  const JID alice{.user = "4915550001", .server = "s.whatsapp.net"};
  session->Send(MakeNode("call", {{"from", alice}, {"id", std::string("c1")}},
                         std::vector{MakeNode("offer", {{"call-id", std::string("X")}})}));
  const Node ack = test::Must(session->WaitFor(Context().WithTimeout(test::kPatience),
                                               [](const Node& n) { return n.tag == "ack"; }));
  EXPECT_EQ(AttrGetter(ack).OptionalString("class"), "call");
  EXPECT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(mutex);
    int offers = 0;
    for (const Event& event : events) offers += std::holds_alternative<events::CallOffer>(event);
    return offers == 1;
  }));
}

TEST(WhatsAppClientTest, AppStateSyncAsksThroughTheCoreAndReportsToItsHandlers) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  // A stored device: the sync keeps its version rows.
  test::TempDir dir;
  auto pool = test::Must(sql::Pool::Open({}, {{.path = dir / "client.db", .foreign_keys = true}}));
  auto container = test::Must(sqlstore::Container::NewWithDB(*pool, "sqlite3", {}));
  ASSERT_OK(container->Upgrade({}));
  std::shared_ptr<Device> device = container->NewDevice();
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"},
                       .account = SignedDeviceIdentity{.details = Bytes(8, 1),
                                                       .account_signature_key = Bytes(32, 2),
                                                       .account_signature = Bytes(64, 3),
                                                       .device_signature = Bytes(64, 4)}});
  ASSERT_OK(container->PutDevice({}, *device));
  std::mutex mutex;
  std::vector<Event> events;
  WhatsAppClient client(device, Logger());
  client.core().service.url = sandbox->url();
  client.core().service.cert_root_key = sandbox->root_key();
  client.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  });
  // The collection is empty on the server.
  sandbox->Handle("iq:w:sync:app:state", [](sandbox::Session& session, const Node& query) {
    session.Send(sandbox::IQResult(
        query,
        std::vector{MakeNode(
            "sync", {},
            std::vector{MakeNode("collection", {{"name", std::string("critical_block")}})})}));
  });
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));

  ASSERT_OK(client.app_state().FetchAppState(Context().WithTimeout(test::kPatience),
                                             "critical_block", true, false));
  const std::lock_guard lock(mutex);
  int completions = 0;
  for (const Event& event : events) {
    if (const auto* done = std::get_if<events::AppStateSyncComplete>(&event)) {
      completions += done->name == "critical_block";
    }
  }
  EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace ostrel::tamsel
