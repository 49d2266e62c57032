/*
 * Probes HealthController against a real SQLite file in a temporary directory. Each probe builds a
 * fresh controller and records one answer in memory, so only the database carries state from one
 * probe to the next. The first test fills the database step by step, the second closes it.
 */
#include "gateway/http/health.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : db_(test::Must(sql::Pool::Open({}, {{.path = dir_ / "ostrel.db"}}))) {}

  RecordingResponseWriter Probe(HealthController::Reported reported = {}) {
    HealthController health(*db_, std::move(reported));
    Request request{.method = "GET", .path = "/api/health"};
    RecordingResponseWriter writer;
    health.Handle(request, writer);
    return writer;
  }

  // Declared before db_, whose file lies in it: members are destroyed in reverse, so the pool goes
  // before the directory.
  test::TempDir dir_;
  std::unique_ptr<sql::Pool> db_;
};

TEST_F(HealthTest, IsReadyWhileTheDatabaseAnswersAndReportsTheNewestChannel) {
  // Without the table the channel query fails while "SELECT 1" succeeds, so the answer is still
  // 200.
  const RecordingResponseWriter without_table = Probe();
  EXPECT_EQ(without_table.status(), 200);
  EXPECT_TRUE(without_table.body().starts_with(
      R"({"status":"ok","components":{"channel":{"status":"up","gate":false,"detail":"unreadable: )"))
      << without_table.body();

  ASSERT_OK(
      db_->Exec({}, "CREATE TABLE gateway_channels (id TEXT, status TEXT, updated_at INTEGER)"));
  // The map sorts its keys, so "channel" comes before "db", whose empty detail is omitted.
  EXPECT_EQ(
      Probe().body(),
      R"({"status":"ok","components":{"channel":{"status":"up","gate":false,"detail":"NONE"},)"
      R"("db":{"status":"up","gate":true}}})"
      "\n");
  ASSERT_OK(db_->Exec(
      {}, "INSERT INTO gateway_channels VALUES ('new', 'CONNECTED', 5), ('old', 'DELETED', 3)"));
  EXPECT_NE(Probe().body().find(R"("detail":"CONNECTED")"), std::string::npos);
  // The newest channel's live status, where its live channel tells another than its row.
  const std::string live = Probe([](std::string_view id, std::string_view stored) {
                             return id == "new" ? "CONNECTING" : std::string(stored);
                           }).body();
  EXPECT_NE(live.find(R"("detail":"CONNECTING")"), std::string::npos) << live;
}

TEST_F(HealthTest, IsNotReadyWhenTheDatabaseIsGone) {
  // The pool object outlives Close, so the probe still runs and its query fails.
  db_->Close();
  const RecordingResponseWriter writer = Probe();
  EXPECT_EQ(writer.status(), 503);
  EXPECT_TRUE(writer.body().starts_with(R"({"status":"not_ready",)"));
  EXPECT_NE(writer.body().find(R"("db":{"status":"down","gate":true,"detail":")"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::gateway
