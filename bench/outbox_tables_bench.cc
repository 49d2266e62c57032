// What a received message costs from the outbox to the tables (claim, integration event, message
// row, chat preview and unread count, processed mark) beside 200,000 old messages, against bare
// SQLite making the same writes in three commits on a copy of the same file, with the same
// journal and the same synchronous level. Fails below 0.7 of the bare speed.

#include <fmt/ranges.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gateway/channel/module.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/channel/usecases.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/external_mediator.h"
#include "gateway/core/mediator.h"
#include "gateway/core/outbox_dispatcher.h"
#include "gateway/core/polling.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "testing/fake_channel/fake_channel.h"
#include "testing/fake_channel/received_text.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

// The seed's recursive query counts up to this number, and the row check at the end of Run adds it
// back in, so the two stay in step through this constant.
constexpr int kOldMessages = 200'000;
constexpr int kMessages = 300;  // drained by each timed iteration
constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kChat = "15552223333@s.whatsapp.net";

// The gateway's own path: the store, both mediators, the outbox and the channel module with its
// handlers and projectors, over stand-in live channels.
struct Pipeline {
  explicit Pipeline(const std::string& data_dir)
      : store(Must(NewSqliteStore({}, data_dir))),
        uow(store->DB(), &polling),
        events(*store, uow),
        external(SqlExternalMediator::WithoutIngress(store->DB(), "integration", polling)),
        outbox(store->DB(), mediator, polling),
        module(ChannelModuleDeps{.config = config,
                                 .store = *store,
                                 .uow = uow,
                                 .domain_event_repo = events,
                                 .mediator = mediator,
                                 .external_mediator = *external,
                                 .factory = factory,
                                 .reconnect_delay = Duration(0)}) {
    // Registered before the constructor returns, so that the first Drain already finds the
    // handlers in place.
    module.RegisterDomainEventHandlers();
  }

  // Saves the events numbered first to first + count - 1 in one unit of work. Seed uses the number
  // -1 and the timed rounds start at 0, so the seed message shares its number with none of theirs.
  void Queue(const Uuid& channel_id, int first, int count) {
    std::vector<DomainEventPtr> backlog;
    for (int i = first; i < first + count; ++i) {
      backlog.push_back(ReceivedText(channel_id, std::string(kOwner), std::string(kChat), i));
    }
    Must(uow.Execute({}, [&](const Context& tx) { return events.SaveAll(tx, backlog); }));
  }

  // Calls DrainOnce until it reports zero, so the last call, which has nothing to report, falls
  // within the timed span as well.
  void Drain() {
    while (Must(outbox.DrainOnce({})) > 0) {
    }
  }

  // Members are built in the order declared here, whatever the initializer list says, and
  // destroyed in reverse. The store and polling must precede uow, which takes a pointer to
  // polling, and module comes last because its dependencies refer to the members above it.
  Config config;
  std::unique_ptr<SqliteStore> store;
  SqliteWalPollingStrategy polling{std::chrono::milliseconds(50), std::chrono::seconds(2)};
  SqliteUnitOfWork uow;
  SqliteDomainEventRepository events;
  ChannelMediator mediator;
  std::unique_ptr<SqlExternalMediator> external;
  SqliteOutboxDispatcher outbox;
  FakeChannelFactory factory;
  ChannelModule module;
};

// "INSERT INTO table (every column) SELECT ... FROM table": a copy of the rows that the caller's
// FROM and WHERE pick, with the columns of `changed` set to its SQL expressions.
std::string CopyRows(sql::Pool& db, std::string_view table,
                     const std::map<std::string, std::string>& changed) {
  // The two lists grow in step: values[k] is what goes into columns[k]. With columns id and name,
  // and `changed` mapping id to "id || ?2", the result reads INSERT INTO t (id, name) SELECT id ||
  // ?2, name FROM t.
  std::vector<std::string> columns;
  std::vector<std::string> values;
  for (const auto& column : Must(db.Query<std::string>(
           {}, fmt::format("SELECT name FROM pragma_table_info('{}')", table)))) {
    columns.push_back(column);
    const auto found = changed.find(column);
    // A column absent from `changed` is copied under its own name. A key of `changed` that matches
    // no column is dropped without an error, so a misspelt key leaves that column copied as it is.
    values.push_back(found == changed.end() ? column : found->second);
  }
  // The text ends right after FROM and the table name, so that a caller can append ", n" to
  // multiply the rows or " WHERE id = ?1" to pick one.
  return fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {0}", table, fmt::join(columns, ", "),
                     fmt::join(values, ", "));
}

// A data folder with one connected channel, its chat, and kOldMessages received messages in every
// table a message reaches: the first made through the pipeline, the others copied from it in SQL.
class Seed {
 public:
  Seed() {
    Pipeline pipeline(dir_.path());
    const CreateChannelOutput created = Must(
        ChannelUseCases(pipeline.module.channel_repo(), pipeline.module.registry(), pipeline.events,
                        pipeline.uow, pipeline.module.message_projection_repo())
            .create_channel.Execute({}, {"main", "WHATSAPP", std::string(kOwner)}));
    entities::Channel channel = *Must(pipeline.module.channel_repo().Find({}, created.id));
    channel.SetConnected("15550001111@s.whatsapp.net");
    Must(pipeline.module.channel_repo().Save({}, channel));
    channel_id_ = channel.id.UUID();
    // The chat's row is there before any message. BareWriter's preview only updates it, and an
    // UPDATE that matches no row still ends in SQLITE_DONE, so a missing chat would go unnoticed
    // there.
    Must(pipeline.module.remote_projection_repo().InsertIfNew({}, {.channel_id = created.id,
                                                                   .remote_id = std::string(kChat),
                                                                   .type = "USER",
                                                                   .platform = "WHATSAPP"}));
    pipeline.Queue(channel_id_, -1, 1);
    // The message must be drained before it is copied: this creates its row in gateway_messages
    // and its integration event, and the outbox copies below take over the processed mark as it
    // stands. Copied undrained, they would all be waiting rows.
    pipeline.Drain();

    sql::Pool& db = pipeline.store->DB();
    // n yields 1 up to kOldMessages: the recursion adds a row while i is below the limit, so a
    // limit of 3 gives 1, 2, 3.
    const std::string numbers =
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) ",
                    kOldMessages);
    // An SQL expression, not a finished suffix: row 7 of n turns id X into X-old-7. BareWriter
    // tells originals from copies by this "-old-", so the two must change together.
    const std::string old = "'-old-' || i";
    Must(db.Transact({}, [&](const Context& tx) -> Result<void> {
      // The table holds one message at this point, so joining it with n gives exactly kOldMessages
      // copies. platform_message_id changes along with id, so that the copies do not share it.
      TRY(db.Exec(tx, numbers +
                          CopyRows(db, "gateway_messages",
                                   {{"id", "id || " + old},
                                    {"platform_message_id", "platform_message_id || " + old}}) +
                          ", n"));
      // The LIKE keeps the copying to outbox rows that carry the seed message. BareWriter later
      // finds one such row with source 'gateway' and one with source 'integration', so each old
      // message brings both.
      return db.Exec(tx, numbers + CopyRows(db, "shared_outbox", {{"id", "id || " + old}}) +
                             ", n WHERE payload LIKE '%\"M-1\"%'");
    }));
    // The planner's statistics are stored in the database file, so both copies of the folder start
    // with the same ones.
    Must(db.Exec({}, "ANALYZE"));
    // CopyTo copies file by file, so the database must be closed first: while it is open,
    // committed rows may still sit in the write-ahead log beside the main file.
    pipeline.store->Close();
  }

  // A fresh copy of the seeded folder.
  void CopyTo(const std::string& folder) const {
    std::filesystem::copy(dir_.path(), folder,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  const Uuid& channel_id() const { return channel_id_; }

 private:
  test::TempDir dir_;
  Uuid channel_id_;
};

// Has the engine copy what it binds. SQLite's constant is -1 cast to a function pointer.
const sqlite3_destructor_type kCopy = SQLITE_TRANSIENT;  // NOLINT(performance-no-int-to-ptr)

// One connection of plain SQLite, its statements prepared once.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Abort("open");
    sqlite3_busy_timeout(db_, 5000);
    // The journal mode stays with the file, but synchronous belongs to the connection and has to
    // be set here. With WAL and FULL, each commit syncs the log, which is why the number of
    // commits per message matters to the comparison.
    Exec("PRAGMA journal_mode = WAL");
    Exec("PRAGMA synchronous = FULL");
  }
  ~Bare() {
    // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
    // left unfinalized.
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Abort(sql);
  }

  // The returned statement belongs to this object, which finalizes it in the destructor; callers
  // only borrow it.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      Abort(sql);
    }
    statements_.push_back(statement);
    return statement;
  }

  // Binds the texts to ?1, ?2... and runs the statement to its end.
  template <typename... Texts>
  void Run(sqlite3_stmt* statement, const Texts&... texts) {
    // The comma fold runs left to right, so the first text gets index 1, the second 2. With no
    // texts, as for BEGIN and COMMIT, nothing is bound.
    int index = 0;
    (sqlite3_bind_text(statement, ++index, std::string_view(texts).data(),
                       static_cast<int>(std::string_view(texts).size()), kCopy),
     ...);
    // Anything but SQLITE_DONE aborts, a returned row included, so this suits only statements that
    // yield no rows.
    if (sqlite3_step(statement) != SQLITE_DONE) Abort(sqlite3_sql(statement));
    // Without the reset, the next Run could not bind new values to this statement.
    sqlite3_reset(statement);
  }

 private:
  [[noreturn]] void Abort(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), sqlite3_errmsg(db_));
    std::abort();
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// The same writes as the pipeline makes for a message, each message in three commits: claim and
// integration event; message row, chat preview and unread count; processed mark.
class BareWriter {
 public:
  explicit BareWriter(const std::string& data_dir) {
    auto pool = Must(sql::Pool::Open({}, {{.path = data_dir + "/ostrel.db"}}));
    // Finds the id of an original row, skipping the seed's copies. `where` is either empty or
    // starts with AND, as it is appended to a condition. The result is dereferenced at once, so
    // the row must exist.
    const auto first = [&](std::string_view table, std::string_view where) {
      return *Must(pool->QueryRow<std::string>(
          {}, fmt::format("SELECT id FROM {} WHERE id NOT LIKE '%-old-%' {}", table, where)));
    };
    gateway_row_ = first("shared_outbox", R"(AND source = 'gateway' AND payload LIKE '%"M-1"%')");
    integration_row_ =
        first("shared_outbox", R"(AND source = 'integration' AND payload LIKE '%"M-1"%')");
    message_row_ = first("gateway_messages", "");
    // Clearing the mark, the claim and the lease turns a copy of the already processed row back
    // into a waiting one.
    const std::string queue = CopyRows(*pool, "shared_outbox",
                                       {{"id", "id || ?2"},
                                        {"processed_at", "NULL"},
                                        {"claimed_by", "NULL"},
                                        {"lease_until", "NULL"}});
    const std::string publish = CopyRows(*pool, "shared_outbox", {{"id", "id || ?2"}});
    const std::string project =
        CopyRows(*pool, "gateway_messages",
                 {{"id", "id || ?2"}, {"platform_message_id", "platform_message_id || ?2"}});
    // The pool served only to read ids and column names; it is closed before the bare connection
    // opens the same file.
    pool.reset();

    bare_ = std::make_unique<Bare>(data_dir + "/ostrel.db");
    // ?1 is the original's id and ?2 the suffix: with A and "-7", this inserts a row A-7 copied
    // from A.
    queue_ = bare_->Prepare(queue + " WHERE id = ?1");
    // IMMEDIATE takes the write lock at the start of the transaction instead of at its first
    // write.
    begin_ = bare_->Prepare("BEGIN IMMEDIATE");
    commit_ = bare_->Prepare("COMMIT");
    claim_ = bare_->Prepare(
        "UPDATE shared_outbox SET claimed_by = 'bench', lease_until = ?2 WHERE id = ?1");
    publish_ = bare_->Prepare(publish + " WHERE id = ?1");
    project_ = bare_->Prepare(project + " WHERE id = ?1");
    // ?2 fills both last_message_at and updated_at. Matching on remote_id alone is enough, as the
    // seed makes a single chat.
    preview_ = bare_->Prepare(
        "UPDATE gateway_remotes SET last_message_id = ?1, last_message_at = ?2, "
        "unread_message_count = unread_message_count + 1, updated_at = ?2 WHERE remote_id = ?3");
    processed_ = bare_->Prepare(
        "UPDATE shared_outbox SET processed_at = ?2, claimed_by = NULL WHERE id = ?1");
  }

  // All rows go in under one commit. Run calls this before it starts the watch, so queueing is not
  // part of the measured time.
  void Queue(int first, int count) {
    bare_->Run(begin_);
    for (int i = first; i < first + count; ++i) {
      bare_->Run(queue_, gateway_row_, "-" + std::to_string(i));
    }
    bare_->Run(commit_);
  }

  // Expects Queue to have run for the same range: claim_ and processed_ find their rows by id and
  // would quietly update nothing otherwise. For message 7, the outbox row ending in -7 is claimed
  // and an integration row ending in -7 is added; then the message row and the preview that points
  // to it; then the mark.
  void Drain(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string suffix = "-" + std::to_string(i);
      const std::string now = std::to_string(1800000000000 + i);
      bare_->Run(begin_);
      bare_->Run(claim_, gateway_row_ + suffix, now);
      bare_->Run(publish_, integration_row_, suffix);
      bare_->Run(commit_);
      bare_->Run(begin_);
      bare_->Run(project_, message_row_, suffix);
      bare_->Run(preview_, message_row_ + suffix, now, kChat);
      bare_->Run(commit_);
      // Runs outside BEGIN and COMMIT, so SQLite commits it by itself: this is the third commit.
      bare_->Run(processed_, gateway_row_ + suffix, now);
    }
  }

 private:
  // Ids of the seed message's original rows, which serve as templates: every row written here is a
  // copy of one of them with a suffix on its id.
  std::string gateway_row_;
  std::string integration_row_;
  std::string message_row_;
  std::unique_ptr<Bare> bare_;
  sqlite3_stmt* queue_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* claim_ = nullptr;
  sqlite3_stmt* publish_ = nullptr;
  sqlite3_stmt* project_ = nullptr;
  sqlite3_stmt* preview_ = nullptr;
  sqlite3_stmt* processed_ = nullptr;
};

double Seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

// Rounds alternate between the two, so that both meet the disk in the same moods.
int Run() {
  const Seed seed;
  test::TempDir gateway_dir;
  test::TempDir bare_dir;
  // Both copies are taken before either side opens its own, so the two start from the same
  // contents and neither waits for the other's locks.
  seed.CopyTo(gateway_dir.path());
  seed.CopyTo(bare_dir.path());
  Pipeline pipeline(gateway_dir.path());
  BareWriter bare(bare_dir.path());
  constexpr int kRounds = 10;
  double gateway_total = 0;
  double bare_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0 covers 0 to 299, round 1 covers 300 to 599, and so on. Reusing a range would make
    // the bare side insert ids that already exist.
    const int first = round * kMessages;
    pipeline.Queue(seed.channel_id(), first, kMessages);
    bare.Queue(first, kMessages);
    const Stopwatch gateway_watch;
    pipeline.Drain();
    const double gateway_time = Seconds(gateway_watch.Elapsed());
    const Stopwatch bare_watch;
    bare.Drain(first, kMessages);
    const double bare_time = Seconds(bare_watch.Elapsed());
    gateway_total += gateway_time;
    bare_total += bare_time;
    std::printf("round %d: gateway %.2f ms a message, bare SQLite %.2f\n", round,
                gateway_time * 1000 / kMessages, bare_time * 1000 / kMessages);
  }
  // Guards against a gateway that looks fast because it lost messages: 200,000 old, 1 seed and 10
  // rounds of 300 make 203,001 rows. An excess fails as well.
  const auto rows = *Must(
      pipeline.store->DB().QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages"));
  if (rows != kOldMessages + 1 + kRounds * kMessages) {
    std::printf("messages went missing: %lld rows\n", static_cast<long long>(rows));
    return 1;
  }
  // A ratio of the totals, not an average of the rounds' ratios, so slow rounds weigh more. If the
  // bare side took 2.4 s and the gateway 3.0 s, speed is 0.8 and passes; 1.8 s against 3.0 s gives
  // 0.6 and fails.
  const double speed = bare_total / gateway_total;
  std::printf(
      "outbox to tables beside %d old messages: %.2f ms a message; bare SQLite, the same writes "
      "in three commits: %.2f ms; %.2f of its speed (at least 0.7)\n",
      kOldMessages, gateway_total * 1000 / (kRounds * kMessages),
      bare_total * 1000 / (kRounds * kMessages), speed);
  return speed >= 0.7 ? 0 : 1;
}

}  // namespace
}  // namespace ostrel::gateway

int main() { return ostrel::gateway::Run(); }
