// Feeds outside bytes to the history path as the phone's notifications would bring them. The first
// byte picks the way in: as a compressed chunk, as a chunk that is compressed here first (so the
// decoder and the key-material storage see every kind of record), or as a LID migration payload.
// A chunk that parses is stored against a paired device whose stores keep nothing.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/compress.h"
#include "tamsel/messaging/history_store.h"
#include "tamsel/messaging/history_sync.h"
#include "tamsel/store/noop_store.h"
#include "tamsel/types/service.h"

namespace {

using namespace ostrel;
using namespace ostrel::tamsel;

// Small enough that a run spends its time on parsing, not on inflating big streams.
constexpr std::size_t kMaxInflated = 4 << 20;

std::shared_ptr<Device> PairedDevice() {
  auto device = Device::New({}, nullptr, nullptr);
  device->SetIdentity({.id = NewJID("4915550000", kUserServer)});
  device->SetAllStores(std::make_shared<NoopStore>(Error("kept nowhere")));
  device->SetLIDStore(std::make_shared<NoopStore>(Error("kept nowhere")));
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<Device> device = PairedDevice();
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto chunk = ParseHistoryChunk(rest, kMaxInflated)) {
        StoreHistoryKeyMaterial({}, *device, **chunk, {}, Logger());
      }
      break;
    case 1:
      if (auto chunk = ParseHistoryChunk(Deflate(rest, Compression::kZlib), kMaxInflated)) {
        StoreHistoryKeyMaterial({}, *device, **chunk, {}, Logger());
      }
      break;
    default:
      StoreLIDSyncMessage({}, *device, rest, Logger());
      break;
  }
  return 0;
}
