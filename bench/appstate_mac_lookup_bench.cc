// What finding the newest value MAC of one index costs as a collection's MAC rows grow, with and
// without the index on (device, collection, index MAC, version): every mutation decoded or sent
// makes this lookup. Fails when, with the index, a hundred times the rows cost more than three
// times as much per lookup (a seek grows with the depth of the tree, a scan with the rows).

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/collect_times.h"
#include "tamsel/appstate/test_account.h"

namespace ostrel::tamsel::appstate {
namespace {

using namespace test;  // NOLINT: the account

constexpr std::string_view kName = "regular";
constexpr int kVersions = 10;

Bytes IndexMAC(int number) {
  Bytes mac(32, 0x5a);
  for (int byte = 0; byte < 4; ++byte) mac[byte] = static_cast<std::uint8_t>(number >> (8 * byte));
  return mac;
}

// `rows` MAC rows in one collection, spread over ten versions as a long chain of patches leaves
// them; with `indexed` false, the index is dropped to show the scan it replaces.
void Lookup(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool indexed = state.range(1) != 0;
  TestAccount account;
  const std::string name(kName);
  Must(account.store().PutAppStateVersion({}, name, kVersions, {}));
  const int per_version = rows / kVersions;
  for (int version = 1; version <= kVersions; ++version) {
    std::vector<AppStateMutationMAC> macs;
    macs.reserve(per_version);
    for (int i = 0; i < per_version; ++i) {
      macs.push_back({IndexMAC(version * per_version + i), Bytes(32, 1)});
    }
    Must(account.store().PutAppStateMutationMACs({}, name, version, macs));
  }
  if (!indexed) {
    Must(account.pool().Exec({}, "DROP INDEX tamsel_app_state_mutation_macs_index_mac_idx"));
  }
  int next = 0;
  for (auto _ : state) {
    const Bytes wanted = IndexMAC(per_version + next++ % rows);
    benchmark::DoNotOptimize(Must(account.store().GetAppStateMutationMAC({}, name, wanted)));
  }
}
BENCHMARK(Lookup)
    ->ArgsProduct({{1'000, 100'000}, {0, 1}})
    ->ArgNames({"rows", "indexed"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3);

}  // namespace
}  // namespace ostrel::tamsel::appstate

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrel::bench::CollectTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double small = times.Time("Lookup/rows:1000/indexed:1");
  const double large = times.Time("Lookup/rows:100000/indexed:1");
  const double scanned = times.Time("Lookup/rows:100000/indexed:0");
  if (small == 0 || large == 0) return 0;  // filtered out
  std::printf("lookup among 100,000 rows: %.1f us indexed, %.1f us scanned; %.2fx 1,000 rows\n",
              large, scanned, large / small);
  return large / small <= 3.0 ? 0 : 1;
}
