// The resident memory of ostrel-gateway while a contact sends 100,000 messages to a linked
// channel: the real gateway and stand-in service programs, the contact writing through the
// sandbox's POST /send from a few connections at once. The memory is read every 10,000 messages;
// over the last 40,000 it may move by at most 4 MiB. Linux only: it reads /proc.
//
// The contact keeps at most 500 messages ahead of what the gateway has stored. The service takes
// texts far faster than the gateway stores them, one flush at a time, and the gateway holds those
// it has received and not yet handled (up to 65,536 of them): unpaced, the reading would be that
// backlog, not what the messages leave behind.
//
// Why a warm-up of 60,000: each of the database pool's connections keeps a page cache of up to
// 2 MiB, and they fill as the message table outgrows them. Why 4 MiB: a leak of 100 bytes a
// message would pass it over the last 40,000, while what legitimately moves once the caches are
// full (the allocator keeping or returning free pages) stays well below it.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sql/pool.h"
#include "base/time.h"
#include "bench/linked_gateway.h"
#include "testing/support/resident_memory.h"

namespace ostrel {
namespace {

constexpr int kMessages = 100'000;
constexpr int kWarmUp = 60'000;
constexpr int kSenders = 4;
constexpr double kGrowthCeilingMiB = 4;
constexpr int kAhead = 500;
constexpr Duration kStall = std::chrono::minutes(1);

int Run() {
  const bench::LinkedGateway world;
  world.ContactWrites("the first message opens the contact's session");
  const auto database = test::Must(sql::Pool::Open({}, {{.path = world.data_dir() / "ostrel.db"}}));
  std::mutex stored_mutex;
  int stored = 0;  // guarded by stored_mutex
  // Returns once the gateway has stored all but kAhead of the first `written` messages; ends the
  // run when it has stored nothing new for kStall.
  const auto keep_pace = [&](int written) {
    const std::lock_guard lock(stored_mutex);
    for (Stopwatch idle; written - stored > kAhead;) {
      const auto counted = static_cast<int>(*test::Must(
          database->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages")));
      if (counted > stored) idle = Stopwatch();
      stored = counted;
      if (written - stored <= kAhead) break;
      if (idle.Elapsed() > kStall) {
        std::fprintf(stderr, "the gateway stored no message for %s, %d behind\n",
                     FormatDuration(kStall).c_str(), written - stored);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const Stopwatch watch;
  std::atomic<int> next = 0;
  std::vector<double> samples;  // MiB, every 10,000 messages from the warm-up on
  std::mutex samples_mutex;
  std::vector<std::thread> senders;
  senders.reserve(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = next++; i < kMessages; i = next++) {
        keep_pace(i);
        world.ContactWrites(fmt::format("message {}", i));
        if ((i + 1) % 10'000 == 0) {
          const double resident = test::ResidentMiB(world.gateway_pid());
          const std::lock_guard lock(samples_mutex);
          if (i + 1 >= kWarmUp) samples.push_back(resident);
          std::printf("%d messages: %.1f MiB (%.0f s)\n", i + 1, resident,
                      std::chrono::duration<double>(watch.Elapsed()).count());
          std::fflush(stdout);
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  std::ranges::sort(samples);
  const double lowest = samples.front();
  const double highest = samples.back();
  const double growth = highest - lowest;
  std::printf(
      "resident memory over %d messages after a warm-up of %d: %.1f to %.1f MiB, growth %.1f MiB "
      "(at most %.0f)\n",
      kMessages - kWarmUp, kWarmUp, lowest, highest, growth, kGrowthCeilingMiB);
  return growth <= kGrowthCeilingMiB ? 0 : 1;
}

}  // namespace
}  // namespace ostrel

int main() { return ostrel::Run(); }
