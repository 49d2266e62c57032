// A text through the gateway's API to the contact: the time from POST
// /api/messaging/messages/text until its answer, which comes once the service has taken the
// message for every device (the contact's devices and the account's other ones), against a floor
// measured in the same run of what the send cannot avoid, done bare:
//
//   - one Signal encryption of the text for each session the send uses (as many as the gateway's
//     session table holds once the first text has gone), on sessions already started, with the
//     protocol code in memory;
//   - the two commits the send makes, on a copy of the gateway's own database with the same
//     journal (WAL) and synchronous level (FULL): every session record written back in one
//     transaction, and the message row inserted in another.
//
// Fails when the send takes more than twice the floor.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/sql/pool.h"
#include "bench/collect_times.h"
#include "bench/linked_gateway.h"
#include "bench/signal_device.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"

namespace ostrel {
namespace {

using test::Must;

constexpr std::string_view kText = "a text of the length people write, about sixty letters long";

bench::LinkedGateway& World() {
  static bench::LinkedGateway world;
  return world;
}

test::RawResponse SendText(const bench::LinkedGateway& world, std::string_view text) {
  return Must(test::CallApi(world.gateway_port(), "POST", "/api/messaging/messages/text",
                            fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                        world.channel(), bench::LinkedGateway::kContact, text)));
}

int sent = 0;

void TextThroughTheApi(benchmark::State& state) {
  bench::LinkedGateway& world = World();
  for (auto _ : state) {
    const test::RawResponse answer = SendText(world, fmt::format("{} {}", kText, ++sent));
    if (answer.status != 201) state.SkipWithError(answer.body.c_str());
  }
}

// One plain SQLite connection; aborts the run on any error.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Abort("open");
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA synchronous = FULL");
  }
  ~Bare() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Abort(sql);
  }

 private:
  [[noreturn]] void Abort(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), sqlite3_errmsg(db_));
    std::abort();
  }

  sqlite3* db_ = nullptr;
};

int SessionCount(const std::string& database) {
  auto pool = Must(sql::Pool::Open({}, {{.path = database}}));
  return static_cast<int>(
      *Must(pool->QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM tamsel_sessions")));
}

using Device = bench::SignalDevice;

void UnavoidableWork(benchmark::State& state) {
  bench::LinkedGateway& world = World();
  if (sent == 0) SendText(world, kText);  // the first text starts the sessions
  const std::string live = world.data_dir() / "ostrel.db";
  const int sessions = SessionCount(live);
  const test::TempDir copy_dir;
  const std::string copy = copy_dir / "ostrel.db";
  {
    Bare source(live);
    source.Exec(fmt::format("VACUUM INTO '{}'", copy));
  }
  Bare bare(copy);
  bare.Exec("CREATE TEMP TABLE message AS SELECT * FROM gateway_messages LIMIT 1");

  Device sender(1);
  std::vector<std::unique_ptr<Device>> recipients;
  std::vector<signal::Address> addresses;
  for (int i = 0; i < sessions; ++i) {
    recipients.push_back(std::make_unique<Device>(100 + i));
    addresses.push_back({fmt::format("recipient{}", i), 1});
    Must(signal::SessionBuilder(sender.store, addresses.back())
             .Process({}, recipients[i]->Bundle()));
  }
  const Bytes plaintext = ToBytes(kText);
  int row = 0;
  for (auto _ : state) {
    for (const signal::Address& address : addresses) {
      benchmark::DoNotOptimize(
          Must(signal::SessionCipher(sender.store, address).Encrypt({}, plaintext)));
    }
    bare.Exec("BEGIN IMMEDIATE; UPDATE tamsel_sessions SET session = session || x''; COMMIT");
    ++row;
    bare.Exec(fmt::format(
        "UPDATE temp.message SET id = 'bare-{0}', platform_message_id = 'bare-{0}'; "
        "BEGIN IMMEDIATE; INSERT INTO main.gateway_messages SELECT * FROM temp.message; COMMIT",
        row));
  }
  state.counters["sessions"] = sessions;
}

BENCHMARK(TextThroughTheApi)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(UnavoidableWork)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrel::bench::CollectTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double send = reporter.Time("TextThroughTheApi/");
  const double floor = reporter.Time("UnavoidableWork/");
  if (send <= 0 || floor <= 0) return 0;  // filtered out
  const double ratio = send / floor;
  std::printf(
      "a text through the API to the contact: %.2f ms; its encryption and commits done bare: "
      "%.2f ms; %.2f times (at most 2)\n",
      send, floor, ratio);
  return ratio <= 2 ? 0 : 1;
}
