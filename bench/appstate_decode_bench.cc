// What decoding a collection costs as it grows: a snapshot, and a patch that sets, sets again and
// removes the same indexes, each of 2,000 and of 20,000 records, checked and stored. Looking back
// through a patch for an index's earlier value, and dropping a removed index from the MACs to
// store, must stay near linear: fails when ten times the records cost more than twelve times as
// much.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/collect_times.h"
#include "tamsel/appstate/test_account.h"

namespace ostrel::tamsel::appstate {
namespace {

using namespace test;  // NOLINT: the account and its records

constexpr std::string_view kName = "regular";

void Forget(TestAccount& account) {
  Must(account.store().DeleteAppStateVersion({}, std::string(kName)));
}

// Decodes `list` onto the empty collection, checked, and forgets it again between rounds.
void Measure(benchmark::State& state, TestAccount& account, const PatchList& list) {
  for (auto _ : state) {
    DecodedPatches decoded = account.processor().DecodePatches({}, list, {}, true);
    if (decoded.error) state.SkipWithError(decoded.error->text().c_str());
    state.PauseTiming();
    Forget(account);
    state.ResumeTiming();
  }
}

void DecodeSnapshot(benchmark::State& state) {
  TestAccount account;
  account.AddKey(kKeyA);
  const PatchList list{.name = std::string(kName),
                       .snapshot = MakeSnapshot(kKeyA, kName, 1, static_cast<int>(state.range(0)))};
  Measure(state, account, list);
}
BENCHMARK(DecodeSnapshot)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Repetitions(5);

// A patch of `count` mutations over count / 4 chats: each chat is set, set again, removed and set.
PatchList RepeatingPatch(TestAccount& account, int count) {
  WAServerSync::SyncdPatch patch;
  patch.mutable_version()->set_version(1);
  patch.mutable_keyid()->set_id(ToString(kKeyA));
  const int chats = count / 4;
  for (int round = 0; round < 4; ++round) {
    for (int chat = 0; chat < chats; ++chat) {
      *patch.add_mutations() =
          PinMutation(kKeyA, chat, round % 2 == 0, round == 2 ? kOperationRemove : kOperationSet);
    }
  }
  // The decoder's own hash, unchecked, seals the patch as its sender would.
  PatchList list{.name = std::string(kName), .patches = {patch}};
  const HashState after = account.processor().DecodePatches({}, list, {}, false).state;
  Forget(account);
  const ExpandedAppStateKeys keys = KeysOf(kKeyA);
  list.patches[0].set_snapshotmac(ToString(GenerateSnapshotMAC(after.hash, 1, kName, keys)));
  list.patches[0].set_patchmac(ToString(Must(GeneratePatchMAC(list.patches[0], kName, keys, 1))));
  return list;
}

void DecodeRepeatingPatch(benchmark::State& state) {
  TestAccount account;
  account.AddKey(kKeyA);
  const PatchList list = RepeatingPatch(account, static_cast<int>(state.range(0)));
  Measure(state, account, list);
}
BENCHMARK(DecodeRepeatingPatch)
    ->Arg(2'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

}  // namespace
}  // namespace ostrel::tamsel::appstate

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrel::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool within = true;
  for (const char* name : {"DecodeSnapshot", "DecodeRepeatingPatch"}) {
    const double small = reporter.Time(std::string(name) + "/2000");
    const double large = reporter.Time(std::string(name) + "/20000");
    if (small <= 0 || large <= 0) continue;  // filtered out
    const double ratio = large / small;
    std::printf("%s of 20,000 records: %.2f times one of 2,000 (at most 12)\n", name, ratio);
    within = within && ratio <= 12;
  }
  return within ? 0 : 1;
}
