// Nodes from the service, through the handler that the whole client registers for their tag:
// whatever arrives must be handled or refused without a crash. The client is not connected, so
// what a handler sends fails at once; the first byte picks the tag, the rest decodes to the node.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tamsel/binary/codec.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/connection/core_internals.h"
#include "tamsel/messaging/component/messaging.h"
#include "tamsel/store/noop_store.h"

namespace {

using namespace ostrel;
using namespace ostrel::tamsel;

constexpr std::array<std::string_view, 12> kTags = {
    "message",   "appdata", "receipt", "notification", "call",    "presence",
    "chatstate", "iq",      "ib",      "success",      "failure", "stream:error"};

struct Harness {
  Harness() {
    device->SetIdentity(
        {.id = JID{.user = "4917012345", .device = 3, .server = std::string(kUserServer)},
         .lid = JID{.user = "88001", .device = 3, .server = std::string(kLidServer)}});
    device->SetAllStores(store);
    // Nothing listens there: a handler that reconnects never leaves the machine.
    client.core().service.url = "ws://127.0.0.1:9/ws";
    client.core().enable_auto_reconnect = false;
  }

  std::shared_ptr<NoopStore> store = std::make_shared<NoopStore>(Error("not kept while fuzzing"));
  std::shared_ptr<Device> device = Device::New({}, store, nullptr);
  WhatsAppClient client{device, Logger()};
  Messaging messaging{client.core(), {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  auto node = Unmarshal(ByteView(data + 1, size - 1));
  if (!node) return 0;
  node->tag = kTags[data[0] % kTags.size()];
  CoreInternals(harness.client.core()).RunNodeHandler({}, *node);
  return 0;
}
