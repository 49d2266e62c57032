/*
 * Runs the pool against real SQLite files: binding, file creation, foreign keys, transactions,
 * lock waits, cancellation and leases. The fixture opens every pool, and tests that need
 * contention open a second pool on the first one's path. Work given the context that Transact
 * hands to its callback runs inside that transaction; work given an empty context runs outside it.
 * Short timeouts are there to expire, while 60 s ones leave the wait to be ended by something
 * else.
 */
#include "base/sql/pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::sql {
namespace {

using test::Must;

class PoolTest : public ::testing::Test {
 protected:
  // A path from the caller is kept. The default name holds '?' and '#', which would cut it short
  // if it were read as a URI.
  std::unique_ptr<Pool> OpenPool(PoolOptions options = {}) {
    if (options.path.empty()) options.path = dir_ / "a?b#c.db";
    return Must(Pool::Open({}, std::move(options)));
  }

  test::TempDir dir_;
};

TEST_F(PoolTest, BindsAndReadsEveryKindOfValue) {
  auto pool = OpenPool();
  const Context ctx;
  ASSERT_OK(pool->Exec(ctx, "CREATE TABLE t (a, b, c, d, e, f)"));
  // An empty string, an empty blob and an absent integer must stay three different values, so the
  // stored type of each is asked for below.
  ASSERT_OK(pool->Exec(ctx, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)", std::string(), Bytes(),
                       std::optional<std::int64_t>(), -7, 2.5, Bytes{1, 2}));
  ASSERT_OK_AND_ASSIGN(auto types, pool->QueryRow<std::string, std::string, std::string>(
                                       ctx, "SELECT typeof(a), typeof(b), typeof(c) FROM t"));
  EXPECT_EQ(*types, std::make_tuple("text", "blob", "null"));

  ASSERT_OK_AND_ASSIGN(
      auto row,
      (pool->QueryRow<std::optional<std::string>, std::optional<std::int64_t>, int, double, Bytes>(
          ctx, "SELECT a, c, d, e, f FROM t")));
  EXPECT_EQ(*row,
            std::make_tuple(std::optional<std::string>(""), std::nullopt, -7, 2.5, Bytes{1, 2}));
  // d holds -7, so nothing matches 1: no row is a success with an empty optional, not an error.
  ASSERT_OK_AND_ASSIGN(auto none, pool->QueryRow<int>(ctx, "SELECT d FROM t WHERE d = ?1", 1));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(*pool->ExecCount(ctx, "UPDATE t SET d = ?1", 3), 1);
}

TEST_F(PoolTest, CreatesThePrivateFileUnderItsPlainName) {
  auto pool = OpenPool();
  struct stat info{};
  ASSERT_EQ(stat((dir_ / "a?b#c.db").c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_OK_AND_ASSIGN(auto mode, pool->QueryRow<std::string>({}, "PRAGMA journal_mode"));
  EXPECT_EQ(*mode, "wal");
  ASSERT_OK_AND_ASSIGN(auto synchronous, pool->QueryRow<int>({}, "PRAGMA synchronous"));
  EXPECT_EQ(*synchronous, 2);  // FULL
}

TEST_F(PoolTest, ForeignKeysFollowTheOption) {
  for (const bool on : {false, true}) {
    // Each round has its own file, as the CREATE TABLE statements would collide in a shared one.
    auto pool = OpenPool({{.path = dir_ / (on ? "on.db" : "off.db"), .foreign_keys = on}});
    ASSERT_OK(pool->Exec({}, "CREATE TABLE p (id PRIMARY KEY)"));
    ASSERT_OK(pool->Exec({}, "CREATE TABLE c (p REFERENCES p (id))"));
    // p is empty, so 1 refers to nothing: the insert must fail with the option on and succeed with
    // it off.
    const Result<void> orphan = pool->Exec({}, "INSERT INTO c VALUES (1)");
    EXPECT_EQ(orphan.has_value(), !on);
    if (on) {
      EXPECT_TRUE(orphan.error().Is(kErrConstraint));
    }
  }
}

TEST_F(PoolTest, TransactionsTravelInTheContextAndRollBackOnFailure) {
  auto pool = OpenPool();
  ASSERT_OK(pool->Exec({}, "CREATE TABLE t (a)"));
  // Reads outside any transaction, so it counts committed rows only. The two stars unwrap the
  // Result and then the optional row.
  const auto count = [&] { return **pool->QueryRow<int>({}, "SELECT count(*) FROM t"); };

  const Result<void> failed = pool->Transact({}, [&](const Context& tx) -> Result<void> {
    TRY(pool->Exec(tx, "INSERT INTO t VALUES (1)"));
    // Nested work joins the same transaction and sees its rows; others do not yet.
    TRY(pool->Transact(tx, [&](const Context& inner) -> Result<void> {
      EXPECT_EQ(**pool->QueryRow<int>(inner, "SELECT count(*) FROM t"), 1);
      return {};
    }));
    // The new row is not yet committed. In WAL mode this read goes ahead with the old state
    // instead of waiting for the writer.
    EXPECT_EQ(count(), 0);
    return Fail("no");
  });
  EXPECT_EQ(failed.error().text(), "no");
  // The transaction is over by now, so 0 means that the row was rolled back and not merely hidden.
  EXPECT_EQ(count(), 0);

  ASSERT_OK(pool->Transact(
      {}, [&](const Context& tx) { return pool->Exec(tx, "INSERT INTO t VALUES (1)"); }));
  EXPECT_EQ(count(), 1);

  EXPECT_THROW((void)pool->Transact({},
                                    [&](const Context& tx) -> Result<void> {
                                      (void)pool->Exec(tx, "INSERT INTO t VALUES (2)");
                                      throw std::runtime_error("thrown");
                                    }),
               std::runtime_error);
  // A commit of the second row would give 2 here.
  EXPECT_EQ(count(), 1);
}

TEST_F(PoolTest, AWriterWaitsForTheLockUntilItsTimeOrItsContextEnds) {
  auto pool = OpenPool({{.busy_timeout = 50ms}});
  ASSERT_OK(pool->Exec({}, "CREATE TABLE t (a)"));
  ASSERT_OK_AND_ASSIGN(Transaction holder, pool->Begin({}));

  // The holder has not written anything, so busy here shows that Begin itself takes the write
  // lock, not the first write.
  EXPECT_TRUE(pool->Begin({}).error().Is(kErrBusy));

  // With 60 s of patience, the cancel after 20 ms is what ends the wait, and the error must say so
  // instead of reporting a busy database.
  auto patient = OpenPool({{.path = pool->path(), .busy_timeout = 60s}});
  CancelScope scope;
  std::thread cancel([&] {
    std::this_thread::sleep_for(20ms);
    scope.Cancel();
  });
  const Result<void> waited = patient->Exec(scope.context(), "INSERT INTO t VALUES (1)");
  cancel.join();
  EXPECT_TRUE(waited.error().Is(kErrCanceled)) << waited.error().text();
}

TEST_F(PoolTest, WritersOfOneProcessTakeTheLockInTurn) {
  auto pool = OpenPool({{.busy_timeout = 60s}});
  ASSERT_OK(pool->Exec({}, "CREATE TABLE t (a)"));
  auto other = OpenPool({{.path = pool->path(), .busy_timeout = 60s}});
  ASSERT_OK_AND_ASSIGN(Transaction holder, pool->Begin({}));
  ASSERT_OK(holder.connection().ExecScript({}, "INSERT INTO t VALUES (1)"));

  std::thread waiter([&] { EXPECT_OK(other->Exec({}, "INSERT INTO t VALUES (2)")); });
  // Gives the waiter time to reach the lock. If it arrives later, the sum is still right, just
  // without contention.
  std::this_thread::sleep_for(30ms);
  ASSERT_OK(holder.Commit());
  waiter.join();

  ASSERT_OK_AND_ASSIGN(std::optional<std::int64_t> sum,
                       pool->QueryRow<std::int64_t>({}, "SELECT sum(a) FROM t"));
  // 1 + 2: both the holder's row and the waiter's row were committed.
  EXPECT_EQ(sum, 3);
}

TEST_F(PoolTest, ALongStatementEndsWithItsContext) {
  auto pool = OpenPool();
  // The recursion has no end condition, so only the 20 ms deadline can stop it.
  const Result<std::optional<std::int64_t>> counted = pool->QueryRow<std::int64_t>(
      Context().WithTimeout(20ms),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  EXPECT_TRUE(counted.error().Is(kErrDeadlineExceeded)) << counted.error().text();
  EXPECT_OK(pool->Exec({}, "SELECT 1"));  // the connection is still good
}

TEST_F(PoolTest, AStatementCanRunInsideItsOwnLoop) {
  auto pool = OpenPool();
  ASSERT_OK(pool->Exec({}, "CREATE TABLE t (a)"));
  for (int i = 0; i < 3; ++i) ASSERT_OK(pool->Exec({}, "INSERT INTO t VALUES (?1)", i));
  ASSERT_OK_AND_ASSIGN(Lease lease, pool->Acquire({}));
  // Inner and outer queries have the same text and share the leased connection. If they also
  // shared one prepared statement, the inner run would reset the outer loop.
  ASSERT_OK_AND_ASSIGN(Statement outer, lease->Prepare({}, "SELECT a FROM t ORDER BY a"));
  int total = 0;
  while (*outer.Step()) {
    ASSERT_OK_AND_ASSIGN(auto all, lease->Query<int>({}, "SELECT a FROM t ORDER BY a"));
    total += outer.Get<int>(0) * static_cast<int>(all.size());
  }
  // Rows 0, 1 and 2, each times the 3 rows of the inner query: 0 + 3 + 6.
  EXPECT_EQ(total, 9);
}

TEST_F(PoolTest, LeasesWaitForAConnectionAndCloseRefusesMore) {
  // With a single connection, the second Acquire has to wait until the first lease ends.
  auto pool = OpenPool({{}, 1});
  // The optional lets the lease be given back before the end of the scope.
  std::optional<Lease> held(Must(pool->Acquire({})));
  EXPECT_TRUE(pool->Acquire(Context().WithTimeout(10ms)).error().Is(kErrDeadlineExceeded));
  held.reset();
  EXPECT_OK(pool->Acquire({}));
  pool->Close();
  EXPECT_TRUE(pool->Acquire({}).error().Is(kErrClosed));
}

}  // namespace
}  // namespace ostrel::sql
