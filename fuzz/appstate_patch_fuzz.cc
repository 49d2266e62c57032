// Feeds outside bytes to app-state decoding as a fetch answer brings them: a patch or a snapshot
// of one collection, decoded and stored on a device that holds the sync key, with the MAC checks
// on (a sync) or off (the rebuild after a conflict, which still decrypts and parses every record).

#include <cstddef>
#include <cstdint>

#include "tamsel/appstate/test_account.h"

namespace {

using ostrel::ByteView;
using ostrel::tamsel::appstate::PatchList;
namespace test = ostrel::tamsel::appstate::test;

constexpr std::string_view kName = "regular";

struct Device {
  Device() { account.AddKey(test::kKeyA); }
  test::TestAccount account;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device device;
  if (size == 0) return 0;
  const bool validate = (data[0] & 1) != 0;
  const bool snapshot = (data[0] & 2) != 0;
  const ByteView bytes(data + 1, size - 1);
  PatchList list{.name = std::string(kName)};
  if (snapshot) {
    auto decoded = ostrel::tamsel::Decode<WAServerSync::SyncdSnapshot>(bytes);
    if (!decoded) return 0;
    list.snapshot = *std::move(decoded);
  } else {
    auto decoded = ostrel::tamsel::Decode<WAServerSync::SyncdPatch>(bytes);
    if (!decoded) return 0;
    list.patches.push_back(*std::move(decoded));
  }
  (void)device.account.processor().DecodePatches({}, list, {}, validate);
  // Each input starts from the empty collection.
  (void)device.account.store().DeleteAppStateVersion({}, std::string(kName));
  return 0;
}
