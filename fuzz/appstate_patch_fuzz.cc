// App-state patches from the service: whatever arrives must decode into mutations or fail with an
// error, with its MACs checked or not. Odd first bytes give the patch itself; even ones overwrite
// a stretch of a genuine sealed patch of two pins, so that the checks past the MACs and the
// decryption of values are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tamsel/appstate/test_account.h"

namespace {

using namespace ostrel;
using namespace ostrel::tamsel;
using namespace ostrel::tamsel::appstate;
using namespace ostrel::tamsel::appstate::test;  // NOLINT: the account and its records

constexpr std::string_view kName = "regular";

struct Harness {
  Harness() {
    account.AddKey(kKeyA);
    WAServerSync::SyncdPatch patch;
    *patch.add_mutations() = PinMutation(kKeyA, 1);
    *patch.add_mutations() = PinMutation(kKeyA, 2, false);
    HashState state;
    Seal(patch, kName, kKeyA, state);
    genuine = patch.SerializeAsString();
  }

  TestAccount account;
  std::string genuine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::string spliced = harness.genuine;
    const std::size_t at = (data[0] / 2) * 7 % spliced.size();
    spliced.replace(at, std::min(bytes.size(), spliced.size() - at), bytes);
    bytes = std::move(spliced);
  }
  WAServerSync::SyncdPatch patch;
  if (!patch.ParseFromString(bytes)) return 0;
  const PatchList list{.name = std::string(kName), .patches = {patch}};
  for (const bool check : {true, false}) {
    (void)harness.account.processor().DecodePatches({}, list, {}, check);
  }
  if (!harness.account.store().DeleteAppStateVersion({}, std::string(kName))) std::abort();
  return 0;
}
