#include "gateway/whatsapp/kept_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace ostrel::gateway::whatsapp {
namespace {

using namespace std::chrono_literals;

// A table that refuses every write while `refusing`, and records what it took, in order.
struct Table {
  std::atomic<bool> refusing{false};
  std::mutex mutex;
  std::vector<std::string> rows;  // guarded by mutex

  KeptWrites::Write Writes(std::string row) {
    return [this, row = std::move(row)](const Context&) -> Result<void> {
      if (refusing) return Fail("database or disk is full");
      const std::lock_guard lock(mutex);
      rows.push_back(row);
      return {};
    };
  }
  std::vector<std::string> Rows() {
    const std::lock_guard lock(mutex);
    return rows;
  }
};

class KeptWritesTest : public ::testing::Test {
 protected:
  Table table_;
  KeptWrites keeper_{Logger(), "channelId", "c1", 1ms};
};

TEST_F(KeptWritesTest, AWriteThatFailsIsStoredOnceTheTableTakesRowsAgain) {
  table_.refusing = true;
  EXPECT_FALSE(keeper_.Latest("status", "status", [&] { return table_.Writes("DISCONNECTED"); }));
  EXPECT_FALSE(keeper_.Each("sent", table_.Writes("sent 1")));
  EXPECT_FALSE(keeper_.Each("sent", table_.Writes("sent 2")));
  EXPECT_TRUE(keeper_.Waiting());

  table_.refusing = false;
  ASSERT_TRUE(test::Eventually([&] { return !keeper_.Waiting(); }));
  EXPECT_EQ(table_.Rows(), (std::vector<std::string>{"DISCONNECTED", "sent 1", "sent 2"}));
}

// Only the latest of a kind counts: a later change replaces what waits, whether it is stored at
// once or waits in its turn, and the older one is never stored after it.
TEST_F(KeptWritesTest, ALaterWriteOfAKindReplacesTheOneThatWaits) {
  for (const bool later_refused : {false, true}) {
    SCOPED_TRACE(later_refused ? "the later one refused too" : "the later one stored at once");
    Table table;
    KeptWrites keeper(Logger(), "channelId", "c1", 1ms);
    table.refusing = true;
    (void)keeper.Latest("status", "status", [&] { return table.Writes("CONNECTED"); });
    (void)keeper.Latest("device", "device", [&] { return table.Writes("device 5"); });
    table.refusing = later_refused;
    (void)keeper.Latest("status", "status", [&] { return table.Writes("DISCONNECTED"); });
    table.refusing = false;
    ASSERT_TRUE(test::Eventually([&] { return !keeper.Waiting(); }));
    std::vector<std::string> rows = table.Rows();
    std::erase(rows, "device 5");  // of another kind: stored in its own time
    EXPECT_EQ(rows, std::vector<std::string>{"DISCONNECTED"});
  }
}

// The change runs under the kind's lock with the first try, so that concurrent changes are stored
// in the order they were made: the last stored is the last made.
TEST_F(KeptWritesTest, ConcurrentChangesOfAKindEndStoredAsTheLastMade) {
  std::mutex mutex;
  int made = 0;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        (void)keeper_.Latest("status", "status", [&] {
          const std::lock_guard lock(mutex);
          return table_.Writes(std::to_string(++made));
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> rows = table_.Rows();
  ASSERT_EQ(rows.size(), 400u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], std::to_string(i + 1));
}

TEST_F(KeptWritesTest, NothingToWriteClearsWhatWaitsOfTheKind) {
  table_.refusing = true;
  (void)keeper_.Latest("status", "status", [&] { return table_.Writes("CONNECTED"); });
  EXPECT_TRUE(keeper_.Latest("status", "status", [] { return KeptWrites::Write(); }));
  EXPECT_FALSE(keeper_.Waiting());
}

// What still waits when the keeper goes is dropped, and no try runs after.
TEST(KeptWritesEnd, AKeeperThatGoesStopsTrying) {
  std::atomic<int> tries{0};
  {
    KeptWrites keeper(Logger(), "channelId", "c1", 1ms);
    (void)keeper.Each("sent", [&](const Context&) -> Result<void> {
      ++tries;
      return Fail("refused");
    });
    ASSERT_TRUE(test::Eventually([&] { return tries > 2; }));
  }
  const int at_end = tries;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tries, at_end);
}

// The stop's flush: what the table takes again before the flush's time is up is stored, in
// order; the rest is given up once that time ends, and is tried no more.
TEST(KeptWritesEnd, AFlushStoresWhatItCanUntilItsTimeEnds) {
  for (const bool writes_again : {true, false}) {
    SCOPED_TRACE(writes_again ? "the table writes again" : "the table keeps refusing");
    Table table;
    KeptWrites keeper(Logger(), "channelId", "c1", 10ms);
    table.refusing = true;
    (void)keeper.Each("sent", table.Writes("sent 1"));
    (void)keeper.Latest("status", "status", [&] { return table.Writes("DISCONNECTED"); });
    (void)keeper.Each("sent", table.Writes("sent 2"));
    std::thread release;
    if (writes_again) {
      release = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        table.refusing = false;
      });
    }
    keeper.Flush(Context().WithTimeout(writes_again ? 10s : 100ms));
    if (release.joinable()) release.join();
    EXPECT_FALSE(keeper.Waiting());
    table.refusing = false;
    std::this_thread::sleep_for(30ms);  // no try after the flush
    EXPECT_EQ(table.Rows(), writes_again
                                ? (std::vector<std::string>{"DISCONNECTED", "sent 1", "sent 2"})
                                : std::vector<std::string>{});
  }
}

// Writes that wait as long as they may, as on a database whose lock another program holds: the
// flush ends by its deadline, its last tries cut short, and so does the retrying task it stops.
TEST(KeptWritesEnd, AFlushEndsByItsDeadlineWhateverItsWritesWaitFor) {
  // Refused at once on the caller's thread, then waits as long as its context lets it.
  const auto waiting = [] {
    return [first = std::make_shared<std::atomic<bool>>(true)](const Context& ctx) -> Result<void> {
      if (!first->exchange(false)) (void)ctx.Sleep(10s);
      return Fail("the database is busy");
    };
  };
  KeptWrites keeper(Logger(), "channelId", "c1", 10ms);
  (void)keeper.Latest("status", "status", [&] { return KeptWrites::Write(waiting()); });
  (void)keeper.Latest("device", "device", [&] { return KeptWrites::Write(waiting()); });
  (void)keeper.Each("sent", waiting());
  std::this_thread::sleep_for(50ms);  // the retrying task is in a try by now
  const auto started = std::chrono::steady_clock::now();
  keeper.Flush(Context().WithTimeout(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(keeper.Waiting());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
