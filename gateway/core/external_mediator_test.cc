/*
 * Drives SqlExternalMediator over a SQLite store in a temporary directory, once as egress only and
 * once with handlers. Events enter through Publish and are then looked for in two places: as rows
 * of shared_outbox, counted by SQL, and as payloads that a handler collected. The tests call
 * DrainOnce themselves and do not start the loop, so each claim happens at a known point. Time
 * comes from a fake clock, which makes the age of the rows certain.
 */
#include "gateway/core/external_mediator.h"

#include <gtest/gtest.h>

#include "gateway/core/store.h"
#include "testing/support/assertions.h"
#include "testing/support/fake_clock.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

struct Note {
  std::string text;

  static constexpr auto JsonFields() {
    return json::Fields("Note", json::Field("text", &Note::text));
  }
};

class Collector final : public IntegrationEventHandler {
 public:
  explicit Collector(std::string name) : name_(std::move(name)) {}
  std::string EventName() const override { return name_; }
  Result<void> Handle(const Context&, const IntegrationEventPtr& event) override {
    // The payload is reached by a cast across to PayloadProvider; on a reference, dynamic_cast
    // throws std::bad_cast if the event has no such base.
    seen.push_back(dynamic_cast<const PayloadProvider&>(*event).GetPayload());
    return {};
  }

  std::vector<std::string> seen;

 private:
  std::string name_;
};

class ExternalMediatorTest : public ::testing::Test {
 protected:
  ExternalMediatorTest() : store_(Must(NewSqliteStore({}, dir_.path()))) {}

  IntegrationEventPtr Event(std::string name, std::string owner, std::string text) {
    return std::make_shared<IntegrationEvent<Note>>(
        NewIntegrationEvent(std::move(name), std::move(owner), Note{std::move(text)}, clock_));
  }
  // Dereferences the optional row, so it suits only queries that must give one, as count(*)
  // without GROUP BY does.
  std::int64_t Count(std::string_view query) {
    return *Must(store_->DB().QueryRow<std::int64_t>({}, query));
  }

  // The order matters: the directory exists before the store opens in it and is removed only after
  // the store is destroyed.
  test::TempDir dir_;
  test::FakeClock clock_;
  std::unique_ptr<SqliteStore> store_;
  // With waits of an hour, a Wait that returns promptly can only have been nudged.
  SqliteWalPollingStrategy strategy_{1h, 1h};
};

TEST_F(ExternalMediatorTest, PublishWritesOneRowAndTellsTheCallbacksEachTime) {
  auto mediator =
      SqlExternalMediator::WithoutIngress(store_->DB(), "integration", strategy_, clock_);
  int called = 0;
  mediator->RegisterCallback([&](const Context&, const IntegrationEventPtr&) { ++called; });
  // Throws an int, which a catch of std::exception would miss; Publish must succeed all the same.
  mediator->RegisterCallback([](const Context&, const IntegrationEventPtr&) { throw 1; });
  const IntegrationEventPtr event = Event("integration.channel.connected", "", "hi");
  ASSERT_OK(mediator->Publish({}, event));
  ASSERT_OK(mediator->Publish({}, event));
  EXPECT_EQ(called, 2);
  // The second Publish adds no row, though it runs the callbacks again. The empty owner is
  // expected as NULL, not as an empty string.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND "
                  "owner_id IS NULL AND entity_id IS NULL"),
            1);
  ASSERT_OK(strategy_.Wait({}, ""));  // the publish nudged the loop

  // The refusal is checked inside the lambda, which itself succeeds, so ASSERT_OK speaks only for
  // the transaction.
  ASSERT_OK(store_->DB().Transact({}, [&](const Context& tx) -> Result<void> {
    EXPECT_FALSE(mediator->Publish(tx, event).has_value());
    return {};
  }));

  const auto refused =
      mediator->Register(std::make_shared<Collector>("integration.channel.connected"));
  EXPECT_EQ(refused.error().text(),
            "sql external mediator: refusing to register ingress handler for "
            "\"integration.channel.connected\": this mediator is egress-only on lane "
            "\"integration\"; give the consumer its own lane instead of sharing this one");
  // The published row is still in the table; a mediator without ingress does not claim it.
  EXPECT_EQ(*mediator->DrainOnce({}), 0);
  ASSERT_OK(mediator->Stop({}));  // without Start
}

TEST_F(ExternalMediatorTest, AConsumerClaimsOnlyTheNamesItHandlesOldestFirst) {
  auto mediator = SqlExternalMediator::WithIngress(store_->DB(), "daemon", strategy_, clock_);
  auto handler = std::make_shared<Collector>("wanted");
  ASSERT_OK(mediator->Register(handler));
  ASSERT_OK(mediator->Register(std::make_shared<Collector>("also")));
  ASSERT_OK(mediator->Publish({}, Event("wanted", "o", "first")));
  // Makes "first" older than "second", so the expected order does not hang on a tie.
  clock_.Advance(1ms);
  ASSERT_OK(mediator->Publish({}, Event("ignored", "o", "x")));
  ASSERT_OK(mediator->Publish({}, Event("wanted", "o", "second")));

  EXPECT_EQ(*mediator->DrainOnce({}), 2);
  EXPECT_EQ(handler->seen,
            (std::vector<std::string>{R"({"text":"first"})", R"({"text":"second"})"}));
  EXPECT_EQ(
      Count("SELECT count(*) FROM shared_outbox WHERE name = 'ignored' AND claimed_by IS NULL"), 1);
  EXPECT_EQ(*mediator->DrainOnce({}), 0);
}

}  // namespace
}  // namespace ostrel::gateway
