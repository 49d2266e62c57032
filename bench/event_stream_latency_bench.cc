// How soon a contact's message is on the gateway's event stream once the gateway has been idle:
// the real gateway and the stand-in service as programs, a channel linked by the service's phone,
// the stream open, and then, after some seconds of quiet, a contact writes. The outbox looks for
// work at most every 2 seconds when nothing happens; a stored message must wake it at once rather
// than wait for that poll. Fails unless the median message after idling takes under a twentieth of
// the poll (100 ms). The same message without idling is shown beside it.
//
// Each sample runs from the contact's send (the stand-in's POST /send, which encrypts and delivers
// it) to the moment its text has arrived on the stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/linked_gateway.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"

namespace ostrel {
namespace {

using test::Must;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOwner = test::kQuickStartOwner;
constexpr double kCeilingMillis = 2000.0 / 20;

// Both programs, one linked channel and an open event stream, for the whole run.
class World {
 public:
  static World& Get() {
    static World world;
    return world;
  }

  // One message from the contact: the time from its send until its text is on the stream.
  Duration ContactWrites() {
    const std::string text = fmt::format("message {}", ++sent_);
    const Clock::time_point start = Clock::now();
    programs_.ContactWrites(text);
    Must(stream_->ReadUntil(text));
    return Clock::now() - start;
  }

 private:
  World() {
    stream_ = std::make_unique<test::RawConnection>(
        Must(test::RawConnection::Open(programs_.gateway_port())));
    Must(stream_->Send(fmt::format(
        "GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n", kOwner)));
    Must(stream_->ReadHead());
    ContactWrites();  // the first message opens the contact's session
  }

  bench::LinkedGateway programs_;
  std::unique_ptr<test::RawConnection> stream_;
  int sent_ = 0;
};

std::map<int, std::vector<double>> samples;  // milliseconds, by seconds of idling

// Argument: the seconds of quiet before each message.
void BM_ContactMessageOnTheStream(benchmark::State& state) {
  World& world = World::Get();
  const int idle = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const Duration took = world.ContactWrites();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples[idle].push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}
BENCHMARK(BM_ContactMessageOnTheStream)
    ->Arg(0)
    ->Arg(5)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto& idle = ostrel::samples[5];
  if (idle.empty()) return 0;  // filtered out
  const double median = ostrel::Median(idle);
  std::printf(
      "a contact's message on the stream after 5 s of quiet: median %.1f ms, slowest %.1f ms "
      "(under %.0f ms); without the quiet: median %.1f ms\n",
      median, *std::ranges::max_element(idle), ostrel::kCeilingMillis,
      ostrel::Median(ostrel::samples[0]));
  return median < ostrel::kCeilingMillis ? 0 : 1;
}
