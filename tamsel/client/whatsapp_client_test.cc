#include "tamsel/client/whatsapp_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/store/noop_store.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

TEST(WhatsAppClientTest, FacadesShareTheClientAndComponentsHandleTheirNodes) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  test::LogCapture logs;
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  const JID own{.User = "4917012345", .Device = 3, .Server = "s.whatsapp.net"};
  device->SetIdentity({.ID = own});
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
  const JID alice{.User = "4915550001", .Server = "s.whatsapp.net"};
  session->Send(MakeNode("call", {{"from", alice}, {"id", std::string("c1")}},
                         std::vector{MakeNode("offer", {{"call-id", std::string("X")}})}));
  const Node ack = test::Must(session->WaitFor(Context().WithTimeout(test::kPatience),
                                               [](const Node& n) { return n.Tag == "ack"; }));
  EXPECT_EQ(AttrGetter(ack).OptionalString("class"), "call");
  EXPECT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(mutex);
    int offers = 0;
    for (const Event& event : events) offers += std::holds_alternative<events::CallOffer>(event);
    return offers == 1;
  }));
}

}  // namespace
}  // namespace ostrel::tamsel
