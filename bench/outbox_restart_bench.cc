// How fast the real gateway drains 3,000 received messages queued on its lane: from a start after
// a clean stop, after a stop (SIGTERM) that came while it drained a batch, and after a kill in the
// middle of a batch. The rows that a stopped or killed run had in hand must not hold the others:
// each run is timed, and every run after a stop or a kill must end within 10 s of the undisturbed
// median (a claim left to its lease costs 30 s). Each figure is per run, in seconds.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/sql/pool.h"
#include "testing/fake_channel/received_text.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

constexpr int kQueued = 3000;
// Drained before the stop or kill, which then comes in the middle of one of the lane's batches.
constexpr int kBeforeStop = 525;  // not a whole number of batches
constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kChat = "15552223333@s.whatsapp.net";

enum class Before { kNothing, kStop, kKill };

std::map<Before, std::vector<double>>& Runs() {
  static std::map<Before, std::vector<double>> runs;
  return runs;
}

struct Folder {
  explicit Folder(int messages) {
    SeedBacklog(dir.path(), std::string(kOwner), std::string(kChat), messages, false);
    db = Must(sql::Pool::Open(
        {}, {{.path = dir.path() + "/ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
  }
  std::int64_t Pending() const {
    return *Must(db->QueryRow<std::int64_t>(
        {},
        "SELECT COUNT(*) FROM shared_outbox WHERE source = 'gateway' AND processed_at IS NULL"));
  }
  std::unique_ptr<test::ChildProcess> Start() const {
    auto gateway =
        std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM, std::vector<std::string>{},
                                             test::GatewayEnv(dir.path(), test::FreePort()));
    (void)gateway->Logs("http server started");
    return gateway;
  }

  test::TempDir dir;
  std::unique_ptr<sql::Pool> db;
};

void Drain(benchmark::State& state) {
  const auto before = static_cast<Before>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder(kQueued + (before == Before::kNothing ? 0 : kBeforeStop));
    if (before != Before::kNothing) {
      auto first = folder.Start();
      (void)test::Eventually([&] { return folder.Pending() <= kQueued; }, std::chrono::seconds(60));
      if (before == Before::kStop) {
        ::kill(first->pid(), SIGTERM);
        (void)first->Wait();
      } else {
        first->Kill();
      }
    }
    const std::int64_t queued = folder.Pending();
    const auto started = std::chrono::steady_clock::now();
    auto gateway = folder.Start();
    if (!test::Eventually([&] { return folder.Pending() == 0; }, std::chrono::seconds(120))) {
      state.SkipWithError("the lane was not drained in 120 s");
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(seconds);
    state.counters["queued"] = static_cast<double>(queued);
    Runs()[before].push_back(seconds);
    ::kill(gateway->pid(), SIGTERM);
    (void)gateway->Wait();
    state.ResumeTiming();
  }
}
BENCHMARK(Drain)
    ->ArgName("before")  // 0 nothing, 1 a stop during a batch, 2 a kill during a batch
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::gateway

int main(int argc, char** argv) {
  using ostrel::gateway::Before;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& runs = ostrel::gateway::Runs();
  const auto median = [&](Before before) {
    std::vector<double> times = runs[before];
    if (times.empty()) return 0.0;
    std::ranges::sort(times);
    return times[times.size() / 2];
  };
  const auto slowest = [&](Before before) {
    const auto& times = runs[before];
    return times.empty() ? 0.0 : *std::ranges::max_element(times);
  };
  for (const auto& [before, times] : runs) {
    std::string each;
    for (const double time : times) each += fmt::format(" {:.2f}", time);
    std::printf("%s: drain of ~3,000 queued messages, s per run:%s (median %.2f)\n",
                before == Before::kNothing ? "undisturbed"
                : before == Before::kStop  ? "after a stop during a batch"
                                           : "after a kill during a batch",
                each.c_str(), median(before));
  }
  const double undisturbed = median(Before::kNothing);
  if (undisturbed <= 0) return 0;  // filtered out
  // A claim left to its lease costs 30 s; the machine's own noise costs a few.
  const double bound = undisturbed + 10;
  const double worst = std::max(slowest(Before::kStop), slowest(Before::kKill));
  std::printf(
      "slowest run after a stop or a kill: %.2f s (at most the undisturbed median + 10 s, "
      "%.2f s)\n",
      worst, bound);
  return worst <= bound ? 0 : 1;
}
