/*
 * Connects a real client to a sandbox service, sends it nodes as the service would, and compares
 * the acknowledgements the sandbox receives with the events the client's handler collects. An
 * acknowledgement alone does not mean that an event was reported, so the two are checked
 * separately.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/store/noop_store.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

// Notifications and presence from the service, through the client's own handler table.
TEST(AccountNodesTest, NotificationsAreAcknowledgedAndOnlyWellFormedOnesReported) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  test::LogCapture logs;
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"}});
  device->SetAllStores(store);
  std::mutex mutex;
  std::vector<Event> events;
  // Declared after the mutex and the event list, which the handler captures by reference: locals
  // are destroyed in reverse order, so the client goes before both.
  WhatsAppClient client(device, logs.logger());
  // The address and root key must point at the sandbox before Connect is called, and the handler
  // is added before it too, so that no event is missed.
  client.core().service.url = sandbox->url();
  client.core().service.cert_root_key = sandbox->root_key();
  client.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  });
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  auto session = test::Must(sandbox->WaitSession(Context().WithTimeout(test::kPatience), 0));

  const JID group{.user = "120363-1", .server = "g.us"};
  const JID alice{.user = "4915550001", .server = "s.whatsapp.net"};
  // Blocks until the client has sent an ack with this id. Matching on the id keeps the answers to
  // n1 and n2 apart, whatever else the session has received.
  const auto ack_of = [&](const std::string& id) {
    return test::Must(session->WaitFor(Context().WithTimeout(test::kPatience), [&](const Node& n) {
      return n.tag == "ack" && AttrGetter(n).OptionalString("id") == id;
    }));
  };

  // A group change without its time: acknowledged, nothing reported.
  session->Send(MakeNode(
      "notification", {{"type", std::string("w:gp2")}, {"id", std::string("n1")}, {"from", group}},
      std::vector{MakeNode("locked")}));
  // The ack's class repeats the tag of the node it answers.
  EXPECT_EQ(AttrGetter(ack_of("n1")).OptionalString("class"), "notification");

  session->Send(MakeNode("notification",
                         {{"type", std::string("picture")},
                          {"id", std::string("n2")},
                          {"from", alice},
                          {"t", std::string("1700000000")}},
                         std::vector{MakeNode("set", {{"jid", alice}, {"id", std::string("p")}})}));
  (void)ack_of("n2");
  session->Send(MakeNode("presence", {{"from", alice}}));

  // Events may come from another thread, so the counts are polled, each time from zero and under
  // the lock. Each holds_alternative adds 0 or 1, and asking for exactly one of each also fails on
  // a duplicate already present.
  EXPECT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(mutex);
    int pictures = 0, presences = 0;
    for (const Event& event : events) {
      pictures += std::holds_alternative<events::Picture>(event);
      presences += std::holds_alternative<events::Presence>(event);
    }
    return pictures == 1 && presences == 1;
  }));
  // The absence of a GroupInfo event is checked last, once the nodes sent after n1 have been
  // reported; right after its ack, the check could pass merely because an event was still on its
  // way. The lock is the last local, so it is released before the client is destroyed.
  const std::lock_guard lock(mutex);
  for (const Event& event : events) EXPECT_FALSE(std::holds_alternative<events::GroupInfo>(event));
}

}  // namespace
}  // namespace ostrel::tamsel
