/*
 * Runs the dispatcher against a real store in a temporary folder, with a fake clock that moves
 * only when a test advances it. Events go in through the repository, or by plain SQL where a test
 * needs a state the repository would not write. DrainOnce or the loop then hands them to a Tally,
 * and the tests compare what it saw with the rows left in shared_outbox. Lease tests depend on the
 * clock standing still between steps.
 */
#include "gateway/core/outbox_dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gateway/core/domain_event_repository.h"
#include "gateway/core/external_mediator.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/fake_clock.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

// The number is what identifies an event in these tests; it is stored as JSON such as {"n":4}.
struct Numbered {
  int n = 0;

  static constexpr auto JsonFields() {
    return json::Fields("Numbered", json::Field("n", &Numbered::n));
  }
};

// Takes down the numbers of the events it sees, and can be told to fail.
class Tally final : public DomainEventHandler {
 public:
  explicit Tally(std::string name = "channel.message_received") : name_(std::move(name)) {}

  std::string EventName() const override { return name_; }
  Result<void> Handle(const Context&, const DomainEventPtr& event) override {
    TRY_ASSIGN(const auto typed, UnmarshalDomainEvent<Numbered>(*event));
    const std::lock_guard lock(mutex_);
    // Noted before the refusal below, so seen() counts attempts, not successes: an event refused
    // five times appears five times.
    seen_.push_back(typed.payload.n);
    if (fail_) return ostrel::Fail("handler refused");
    return {};
  }

  std::vector<int> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  void Refuse() { fail_ = true; }

 private:
  std::string name_;
  // The loop's thread writes seen_ while the test's thread polls it.
  mutable std::mutex mutex_;
  std::vector<int> seen_;  // guarded by mutex_
  std::atomic<bool> fail_ = false;
};

// Member order matters. The store is opened inside dir_ and so is declared after it, which also
// destroys it first. The strategy, mediator and store come before the dispatcher, which keeps
// references to them.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest()
      : store_(Must(NewSqliteStore({}, dir_.path()))),
        unit_of_work_(store_->DB(), &strategy_),
        repository_(*store_, unit_of_work_, clock_),
        dispatcher_(store_->DB(), mediator_, strategy_, clock_) {
    mediator_.Register(tally_);
  }

  DomainEventPtr Event(int n) {
    return std::make_shared<DomainEvent<Numbered>>(
        NewDomainEvent("channel.message_received", Uuid::Random(), "owner", Numbered{n}, clock_));
  }

  std::int64_t Count(std::string_view query) {
    return *Must(store_->DB().QueryRow<std::int64_t>({}, query));
  }

  test::TempDir dir_;
  test::FakeClock clock_;
  std::unique_ptr<SqliteStore> store_;
  SqliteWalPollingStrategy strategy_{50ms, 2s};
  SqliteUnitOfWork unit_of_work_;
  SqliteDomainEventRepository repository_;
  ChannelMediator mediator_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  SqliteOutboxDispatcher dispatcher_;
};

TEST_F(OutboxTest, EventsArriveInTheOrderTheyWereSaved) {
  std::vector<int> expected;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<DomainEventPtr> events;
    for (int i = 0; i < 30; ++i) {
      // Numbers run on across batches: batch 2, i 5 gives 65, so any swap within or between
      // batches shows.
      expected.push_back(batch * 30 + i);
      events.push_back(Event(batch * 30 + i));
    }
    ASSERT_OK(repository_.SaveAll({}, events));  // one batch shares its created_at
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shared_events"), 120);

  // Full batches follow one another; the rest comes last.
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 50);
  // 120 rows at 50 a batch make 50, 50 and 20. As the clock never moves here, the order rests on
  // the rowid tie-break of the claim.
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 50);
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 20);
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 0);
  EXPECT_EQ(tally_->seen(), expected);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE processed_at IS NOT NULL "
                  "AND claimed_by IS NULL"),
            120);
}

TEST_F(OutboxTest, TheLoopDeliversWhatACommitAnnounces) {
  // Waits of an hour: only the commits' nudges can bring the events in time.
  SqliteWalPollingStrategy slow(1h, 1h);
  // A unit of work and repository of their own are needed, since those of the fixture nudge
  // strategy_ and not `slow`.
  SqliteUnitOfWork unit_of_work(store_->DB(), &slow);
  SqliteDomainEventRepository repository(*store_, unit_of_work, clock_);
  SqliteOutboxDispatcher dispatcher(store_->DB(), mediator_, slow, clock_);
  dispatcher.Start({});
  // The commit may come before the loop has begun to wait. The nudge is then kept, so the next
  // wait ends at once.
  ASSERT_OK(repository.Save({}, Event(1)));
  EXPECT_TRUE(test::Eventually([&] { return tally_->seen().size() == 1; }));
  ASSERT_OK(repository.Save({}, Event(2)));
  EXPECT_TRUE(test::Eventually([&] { return tally_->seen().size() == 2; }));
  dispatcher.Stop();
  // Compared after Stop, when the loop's thread has ended and can add nothing; a second delivery
  // of either event would show here.
  EXPECT_EQ(tally_->seen(), (std::vector<int>{1, 2}));
}

TEST_F(OutboxTest, UnitsOfWorkCommitTogetherOrNotAtAll) {
  const Result<void> failed = unit_of_work_.Execute({}, [&](const Context& tx) -> Result<void> {
    TRY(repository_.SaveAll(tx, {Event(1), Event(2)}));
    // A nested unit runs on the same transaction.
    TRY(unit_of_work_.Execute(
        tx, [&](const Context& inner) { return repository_.Save(inner, Event(3)); }));
    // Failing the outer unit must undo the nested one too, so event 3 disappears along with 1 and
    // 2.
    return Fail("changed my mind");
  });
  EXPECT_EQ(failed.error().text(), "changed my mind");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox"), 0);

  // Saving the same envelope again changes nothing; an empty owner is NULL.
  const auto event = std::make_shared<DomainEvent<Numbered>>(
      NewDomainEvent("channel.message_received", {}, "", Numbered{4}, clock_));
  // Both calls save the same object, hence the same id. The nil entity id is stored as its zero
  // text, while the empty owner becomes NULL.
  ASSERT_OK(repository_.Save({}, event));
  ASSERT_OK(repository_.Save({}, event));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE owner_id IS NULL AND "
                  "entity_id = '00000000-0000-0000-0000-000000000000'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_events WHERE payload = '{\"n\":4}'"), 1);
}

TEST_F(OutboxTest, AFailingRowIsRetriedAfterItsLeaseAndDeadLetteredAtTheFifth) {
  const test::LogCapture log;
  tally_->Refuse();
  ASSERT_OK(repository_.Save({}, Event(7)));
  ASSERT_OK(repository_.Save({}, Event(8)));
  // Each round claims at some time T and sets the lease to T + 30,000 ms. At exactly T + 30,000
  // the test "lease_until < now" is still false, so nothing is due; one millisecond later both
  // rows are.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(*dispatcher_.DrainOnce({}), 2) << attempt;
    EXPECT_EQ(*dispatcher_.DrainOnce({}), 0) << "leased";
    clock_.Advance(30s);
    EXPECT_EQ(*dispatcher_.DrainOnce({}), 0) << "a lease that ends now is not over";
    clock_.Advance(1ms);
  }
  // The fifth failure set processed_at, so the rows stay out although their lease has run out.
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 0);
  EXPECT_EQ(tally_->seen(), (std::vector<int>{7, 8, 7, 8, 7, 8, 7, 8, 7, 8}));
  EXPECT_EQ(
      Count("SELECT count(*) FROM shared_outbox WHERE attempts = 5 AND processed_at IS NOT NULL "
            "AND claimed_by IS NULL AND last_error = 'handler refused'"),
      2);
  EXPECT_TRUE(log.Contains("sqlite outbox dispatcher: dead-lettering event"));
}

// Ends the stop scope it is given while it handles the event numbered `at`; when `fail` is set,
// that handling then fails too, as work cut short by the stop does.
class StopAt final : public DomainEventHandler {
 public:
  // `stop` must be the scope whose context the drain runs under, so that the context ends while a
  // dispatch is under way.
  StopAt(CancelScope& stop, int at, bool fail) : stop_(stop), at_(at), fail_(fail) {}

  std::string EventName() const override { return "channel.message_received"; }
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override {
    TRY_ASSIGN(const auto typed, UnmarshalDomainEvent<Numbered>(*event));
    if (typed.payload.n != at_) return {};
    stop_.Cancel();
    // Fails only if the context of this drain has ended. When event 3 comes again in a later drain
    // under a fresh context, the same handler lets it pass.
    if (fail_) return ctx.Check();
    return {};
  }

 private:
  CancelScope& stop_;
  const int at_;
  const bool fail_;
};

// A stop that comes while a batch is in hand leaves no row to its lease: the row being handled is
// written down (or, when the stop made it fail, given back uncounted) and the rest are given back,
// so the next start takes them at once and in their order.
TEST_F(OutboxTest, AStopDuringABatchWritesDownTheRowInHandAndGivesBackTheRest) {
  // Of ten events, 0 to 2 are done before the stop. If event 3 succeeds, 4 rows are processed and
  // 6 given back; if it fails, 3 are processed and 7 given back.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the stop makes the row in hand fail" : "the row in hand succeeds");
    // Clears the rows of the previous round, which would otherwise add to the counts below.
    ASSERT_OK(store_->DB().Exec({}, "DELETE FROM shared_outbox"));
    std::vector<DomainEventPtr> events;
    for (int i = 0; i < 10; ++i) events.push_back(Event(i));
    ASSERT_OK(repository_.SaveAll({}, events));
    CancelScope stop;
    ChannelMediator mediator;
    auto tally = std::make_shared<Tally>();
    mediator.Register(tally);
    mediator.Register(std::make_shared<StopAt>(stop, 3, fails));
    SqliteOutboxDispatcher dispatcher(store_->DB(), mediator, strategy_, clock_);

    // Gives 10, the rows claimed, though only four were begun.
    EXPECT_EQ(*dispatcher.DrainOnce(stop.context()), 10);
    EXPECT_EQ(tally->seen(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE processed_at IS NOT NULL"),
              fails ? 3 : 4);
    // Given back means as if never claimed: no owner, no lease and no attempt counted.
    EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE processed_at IS NULL AND "
                    "claimed_by IS NULL AND lease_until IS NULL AND attempts = 0"),
              fails ? 7 : 6);
    // Without any lease running out.
    EXPECT_EQ(*dispatcher.DrainOnce({}), fails ? 7 : 6);
    // Event 3 appears twice in the failing round, since the Tally noted it before the stop and
    // again after it was given back.
    EXPECT_EQ(tally->seen(), fails ? (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9})
                                   : (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

// A run killed with rows in hand leaves their claims behind: the next start takes them back, as
// the lane's only consumer, instead of waiting out their lease.
TEST_F(OutboxTest, AStartTakesBackTheClaimsOfAnEarlierRun) {
  const test::LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_OK(repository_.Save({}, Event(i)));
  // The lease ends 30 s ahead of a clock that stands still, so an ordinary claim would never find
  // these rows; only the taking back at Start makes them due.
  ASSERT_OK(store_->DB().Exec({},
                              "UPDATE shared_outbox SET claimed_by = 'killed run', lease_until = "
                              "?1",
                              clock_.Now().UnixMillis() + 30'000));
  // Inserted after the UPDATE above, which has no WHERE and would overwrite this claim. It differs
  // in its source, the column that limits what Start takes back.
  ASSERT_OK(store_->DB().Exec({},
                              "INSERT INTO shared_outbox (id, name, payload, source, created_at, "
                              "claimed_by, lease_until) VALUES ('daemon', 'integration.x', '{}', "
                              "'integration', 1, 'the daemon', ?1)",
                              clock_.Now().UnixMillis() + 30'000));

  dispatcher_.Start({});
  EXPECT_TRUE(test::Eventually([&] { return tally_->seen().size() == 3; }));
  dispatcher_.Stop();
  EXPECT_EQ(tally_->seen(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(log.Contains("sqlite outbox dispatcher: took back claims of an earlier run"));
  // Another lane's consumer keeps its claim.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE id = 'daemon' AND "
                  "claimed_by = 'the daemon'"),
            1);
}

TEST_F(OutboxTest, OtherLanesStayUntouchedAndUnreadablePayloadsStillArrive) {
  const test::LogCapture log;
  SqliteWalPollingStrategy own{50ms, 2s};
  auto external = SqlExternalMediator::WithoutIngress(store_->DB(), "integration", own, clock_);
  // Puts a waiting row in the lane "integration" of the same table, which the drain below must
  // pass over.
  ASSERT_OK(external->Publish({}, std::make_shared<IntegrationEvent<Numbered>>(NewIntegrationEvent(
                                      "integration.channel_message.received", "o", Numbered{1}))));
  std::vector<std::string> raw;
  mediator_.RegisterCallback([&](const Context&, const DomainEventPtr& event) {
    raw.push_back(dynamic_cast<const PayloadProvider&>(*event).GetPayload());
  });
  // Written by SQL because the text must not be an envelope: decoding fails, and the event takes
  // its name and payload from the row.
  ASSERT_OK(store_->DB().Exec({},
                              "INSERT INTO shared_outbox (id, name, owner_id, payload, source, "
                              "created_at) VALUES ('x', 'channel.other', 'o', 'not json', "
                              "'gateway', 1)"));
  // One row, not two: the claim is limited to the source "gateway".
  EXPECT_EQ(*dispatcher_.DrainOnce({}), 1);
  EXPECT_EQ(raw, (std::vector<std::string>{"not json"}));
  EXPECT_TRUE(log.Contains(
      "outbox dispatcher: failed to unmarshal payload envelope, using raw payload id=x"));
  // Not even claimed for a moment and released with a count: the attempts are still 0.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_outbox WHERE source = 'integration' AND "
                  "claimed_by IS NULL AND processed_at IS NULL AND attempts = 0"),
            1);
}

}  // namespace
}  // namespace ostrel::gateway
