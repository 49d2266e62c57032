// What a claim of the outbox costs beside a long history of processed rows, against the same claim
// beside none: the lane's index must keep the history out of the way. Fails when the history makes
// a claim more than twice as dear.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/collect_times.h"
#include "gateway/core/outbox_lane.h"
#include "gateway/core/store.h"
#include "testing/support/fake_clock.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

constexpr int kDueRows = 50;

// A store whose lane "gateway" holds `processed` processed rows and kDueRows waiting ones.
struct Lane {
  explicit Lane(std::int64_t processed) : store(Must(NewSqliteStore({}, dir.path()))) {
    Must(store->DB().Transact({}, [&](const Context& tx) -> Result<void> {
      TRY(store->DB().Exec(
          tx,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
          "INSERT INTO shared_outbox (id, name, payload, source, processed_at, created_at) "
          "SELECT 'done-' || i, 'channel.message_received', '{}', 'gateway', i, i FROM n",
          processed));
      return store->DB().Exec(
          tx,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
          "INSERT INTO shared_outbox (id, name, payload, source, created_at) "
          "SELECT 'due-' || i, 'channel.message_received', '{}', 'gateway', ?2 + i FROM n",
          kDueRows, processed);
    }));
    Must(store->DB().Exec({}, "ANALYZE"));
  }

  test::TempDir dir;
  std::unique_ptr<SqliteStore> store;
  test::FakeClock clock;
};

void Claim(benchmark::State& state) {
  Lane lane(state.range(0));
  OutboxLane outbox(lane.store->DB(), "gateway", lane.clock, "bench");
  for (auto _ : state) {
    auto rows = Must(outbox.Claim({}));
    if (rows.size() != kDueRows) state.SkipWithError("claimed the wrong rows");
    lane.clock.Advance(31s);  // every lease is over by the next claim
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(Claim)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond)->MinTime(1);

}  // namespace
}  // namespace ostrel::gateway

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrel::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double none = reporter.Time("Claim/0");
  const double million = reporter.Time("Claim/1000000");
  if (none <= 0 || million <= 0) return 0;  // filtered out
  const double ratio = million / none;
  std::printf("claim beside 1,000,000 processed rows: %.2f times a claim beside none (at most 2)\n",
              ratio);
  return ratio <= 2 ? 0 : 1;
}
