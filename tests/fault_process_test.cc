// The real gateway process under faults from outside: another process holding the database's write
// lock, a disk that fills up (while idle, and while texts go both ways), a connection to the
// service dropped at any point. Each case answers with an error rather than a false success, keeps
// serving, loses nothing it took, works again once the fault is gone, and leaves a database that
// passes its integrity check. Each is bounded and repeatable: it prints its seed, and
// OSTREL_FAULT_SEED replays one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/json/value.h"
#include "base/sql/pool.h"
#include "base/text.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/seed.h"
#include "testing/support/temp_dir.h"
#include "tests/gateway_with_sandbox.h"
#include "tests/lock_holder.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// The gateway's own: how long a statement waits for another writer.
constexpr Duration kBusyTimeout = 5s;

class FaultProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const { return test::GatewayEnv(dir_.path(), port_); }

  std::unique_ptr<test::ChildProcess> StartGateway() {
    auto gateway = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                        std::vector<std::string>{}, Env());
    EXPECT_TRUE(gateway->Logs("http server started")) << gateway->log();
    return gateway;
  }

  Result<test::RawResponse> CreateChannel(std::string_view name) const {
    return test::CallApi(port_, "POST", "/api/channel/channels/whatsapp",
                         fmt::format(R"({{"name":"{}"}})", name));
  }
  Result<test::RawResponse> Post(std::string_view path) const {
    return test::CallApi(port_, "POST", path);
  }
  Result<test::RawResponse> Get(std::string_view path) const {
    return test::CallApi(port_, "GET", path);
  }
  static std::string Field(const test::RawResponse& response, std::string_view name) {
    return test::StringField(response, name);
  }
  static std::string IdOf(const test::RawResponse& response) { return Field(response, "id"); }

  // The stored channels' ids and the integrity check's verdict, read with the gateway stopped.
  std::pair<std::set<std::string>, std::string> Stored() const {
    auto db = test::Must(sql::Pool::Open({}, {{.path = dir_.path() + "/ostrel.db"}}));
    const auto ids = test::Must(db->Query<std::string>({}, "SELECT id FROM gateway_channels"));
    return {{ids.begin(), ids.end()},
            test::Must(db->QueryRow<std::string>({}, "PRAGMA integrity_check")).value_or("")};
  }

  // A gateway pointed at `service`, a sandbox in this process; it lives as long as the test.
  test::ChildProcess& StartGatewayOn(const sandbox::Sandbox& service) {
    std::map<std::string, std::string> env = Env();
    env["TAMSEL_SERVICE_URL"] = service.url();
    env["TAMSEL_CERT_ROOT_KEY"] = Hex(service.root_key());
    on_sandbox_ = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                       std::vector<std::string>{}, env);
    return *on_sandbox_;
  }

  test::TempDir dir_;
  std::uint16_t port_ = test::FreePort();
  std::unique_ptr<test::ChildProcess> on_sandbox_;
};

TEST_F(FaultProcessTest, AWriterHoldingTheLockPastTheBusyTimeoutGetsAnErrorThenWritesAgain) {
  std::mt19937_64 random = test::SeededRandom();
  // Before the gateway starts, so that the fork copies a process with one thread.
  LockHolder other(dir_.path() + "/ostrel.db");
  auto gateway = StartGateway();
  auto before = test::Must(CreateChannel("before"));
  ASSERT_EQ(before.status, 201) << before.body;

  ASSERT_TRUE(other.Take());
  // Some of the time out has already gone when the request comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2000));
  const auto asked = std::chrono::steady_clock::now();
  auto during = test::Must(CreateChannel("during"));
  const Duration waited = std::chrono::steady_clock::now() - asked;
  // Readers are not held up by a writer.
  auto listed = test::Must(Get("/api/channel/channels"));
  ASSERT_TRUE(other.Release());

  EXPECT_EQ(during.status, 500);
  EXPECT_EQ(during.body,
            "{\"code\":\"DATABASE_ERROR\",\"message\":\"the database is busy: another program "
            "holds its write lock\"}\n");
  EXPECT_GE(waited, kBusyTimeout - 100ms);
  EXPECT_LT(waited, kBusyTimeout + 5s);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(gateway->Logs("database is locked", 5s)) << gateway->log();

  auto after = test::Must(CreateChannel("after"));
  ASSERT_EQ(after.status, 201) << after.body;
  ::kill(gateway->pid(), SIGTERM);
  EXPECT_EQ(gateway->Wait(), 0);
  const auto [ids, integrity] = Stored();
  EXPECT_EQ(ids, (std::set<std::string>{IdOf(before), IdOf(after)}));
  EXPECT_EQ(integrity, "ok");
}

// The gateway may write no byte past its file size limit, as on a disk with that much room left:
// each write that does not fit fails, and SIGXFSZ, ignored here, is ignored by the gateway too.
TEST_F(FaultProcessTest, AFullDiskGivesErrorsLosesNothingAndWritesAgainOnceThereIsRoom) {
  std::mt19937_64 random = test::SeededRandom();
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  auto gateway = StartGateway();
  std::set<std::string> created;
  auto first = test::Must(CreateChannel("first"));
  ASSERT_EQ(first.status, 201) << first.body;
  created.insert(IdOf(first));

  std::uintmax_t largest = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
    if (file.is_regular_file()) largest = std::max(largest, file.file_size());
  }
  const rlim_t room = largest + 4096 * (1 + random() % 64);
  const rlimit full{room, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(gateway->pid(), RLIMIT_FSIZE, &full, nullptr), 0);

  int refused = 0;
  for (int i = 0; i < 5000 && refused < 3; ++i) {
    auto answer = test::Must(CreateChannel("c" + std::to_string(i)));
    if (answer.status == 201) {
      created.insert(IdOf(answer));
    } else {
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body,
                "{\"code\":\"DATABASE_ERROR\",\"message\":\"the disk is full: nothing was "
                "stored\"}\n");
      ++refused;
    }
  }
  ASSERT_EQ(refused, 3) << "the disk never filled up";
  EXPECT_EQ(test::Must(Get("/api/health")).status, 200);

  const rlimit room_again{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(gateway->pid(), RLIMIT_FSIZE, &room_again, nullptr), 0);
  auto after = test::Must(CreateChannel("after"));
  ASSERT_EQ(after.status, 201) << after.body << gateway->log();
  created.insert(IdOf(after));
  ::kill(gateway->pid(), SIGTERM);
  EXPECT_EQ(gateway->Wait(), 0);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  const auto [ids, integrity] = Stored();
  EXPECT_EQ(ids, created);  // every 201 was kept, and nothing that was refused
  EXPECT_EQ(integrity, "ok");
}

// The gateway beside the sandbox program, with SIGXFSZ ignored as the test above has it, so that a
// write past the file size limit fails instead of ending the gateway.
class FullDiskTrafficTest : public test::GatewayWithSandbox {
 protected:
  void SetUp() override {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_), 0);
    GatewayWithSandbox::SetUp();
  }
  void TearDown() override { ::sigaction(SIGXFSZ, &previous_, nullptr); }

  // The gateway may write no byte to any file, as on a disk with no room left at all.
  void FillDisk() {
    const rlimit full{0, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(gateway_->pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  }
  void FreeDisk() {
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(gateway_->pid(), RLIMIT_FSIZE, &room, nullptr), 0);
  }

  std::string killed_log_;  // of the gateway that was killed, if one was

  // What a user would see of the traffic below, counted from the gateway's log and database.
  struct Seen {
    int left = 0;            // messages left unacknowledged at first
    int undecryptable = 0;   // texts of the contact that failed to decrypt
    int reconnections = 0;   // made by the client for redelivery
    int status_flips = 0;    // stored changes of the channel away from CONNECTED
    int failed_sends = 0;    // sends refused because the link was down
    int unstored_sends = 0;  // sends refused for the full disk, or by a gateway not running
    std::map<std::string, int> refusals;  // of those, by answer
  };

  // The contact writes 600 texts, 50 a second, with a message the service holds only as
  // "unavailable" after every 50th, while texts are sent to it; `during` runs the faults meanwhile.
  // Then every text is stored exactly once, every placeholder was asked of the phone and
  // acknowledged, every send answered 201 reached the contact, and the database is sound.
  Seen Traffic(const std::string& channel, const std::function<void()>& during) {
    constexpr int kWritten = 600;
    constexpr auto kPause = 20ms;  // 50 texts a second
    std::vector<std::string> written;
    std::vector<std::string> placeholders;
    std::atomic<bool> writing{true};
    std::thread contact([&] {
      for (int i = 0; i < kWritten; ++i) {
        written.push_back(ContactWrites(fmt::format("full disk #{}", i)));
        if (i % 50 == 25) {
          const auto sent = test::CallApi(sandbox_port_, "POST", "/unavailable",
                                          fmt::format(R"({{"from":"{}"}})", kContact));
          if (sent && sent->status == 200) placeholders.push_back(test::StringField(*sent, "id"));
        }
        std::this_thread::sleep_for(kPause);
      }
      writing = false;
    });
    Seen seen;
    std::vector<std::string> answered;
    std::thread sender([&] {
      for (int i = 0; writing; ++i) {
        auto sent = test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                                  fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                              channel, kContact, fmt::format("sent #{}", i)));
        if (sent && sent->status == 201) {
          answered.push_back(test::StringField(*sent, "messageId"));
        } else if (sent && sent->body.contains("INTEGRATION_NOT_CONNECTED")) {
          ++seen.failed_sends;  // the link was down
        } else {
          ++seen.unstored_sends;  // the gateway's answer to a full disk, or none at all
          ++seen.refusals[sent ? fmt::format("{} {}", sent->status, sent->body.substr(0, 200))
                               : sent.error().text()];
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    during();
    contact.join();
    sender.join();
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kWritten));

    std::map<std::string, std::int64_t> stored;
    const auto all_stored_once = [&] {
      stored.clear();
      auto rows = test::Must(db_->Query<std::string, std::int64_t>(
          {}, "SELECT platform_message_id, COUNT(*) FROM gateway_messages GROUP BY 1"));
      for (auto& [id, count] : rows) stored.emplace(std::move(id), count);
      return std::ranges::all_of(written, [&](const std::string& id) {
        const auto found = stored.find(id);
        return found != stored.end() && found->second == 1;
      });
    };
    // A projection that failed on the full disk is tried again when its 30-second lease is over.
    EXPECT_TRUE(test::Eventually(all_stored_once, 60s));
    for (const std::string& id : written) {
      const auto found = stored.find(id);
      EXPECT_EQ(found == stored.end() ? 0 : found->second, 1) << id;
    }
    const auto status = [&] {
      const auto answer =
          test::CallApi(gateway_port_, "GET", fmt::format("/api/channel/channels/{}", channel));
      return answer ? test::StringField(*answer, "status") : answer.error().text();
    };
    EXPECT_TRUE(test::Eventually([&] { return status() == "CONNECTED"; })) << status();

    // Each placeholder was asked of the phone, whose inbox holds what the linked device sent it.
    EXPECT_EQ(placeholders.size(), static_cast<std::size_t>(kWritten / 50));
    std::set<std::string> unasked(placeholders.begin(), placeholders.end());
    EXPECT_TRUE(test::Eventually([&] {
      const test::RawResponse inbox =
          test::Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kAccount)));
      std::erase_if(unasked, [&](const std::string& id) { return inbox.body.contains(id); });
      return unasked.empty();
    }));
    const std::string gateway_log = gateway_->log();
    if (!unasked.empty()) {
      const test::RawResponse inbox =
          test::Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kAccount)));
      ADD_FAILURE() << "the phone's inbox: " << inbox.body.substr(0, 3000);
    }
    for (const std::string& id : unasked) {
      std::string lines;
      for (const std::string_view line : Split(gateway_log, '\n')) {
        if (line.contains(id)) lines += fmt::format("{}\n", line);
      }
      ADD_FAILURE() << "placeholder " << id << " never asked:\n" << lines;
    }

    EXPECT_FALSE(answered.empty());
    std::set<std::string> unread(answered.begin(), answered.end());
    EXPECT_TRUE(test::Eventually([&] {
      const test::RawResponse inbox =
          test::Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kContact)));
      const json::Value entries = test::Must(json::Parse(inbox.body));
      for (const json::Value& entry : entries.items()) {
        if (const json::Value* id = entry.Find("id")) unread.erase(std::string(id->text()));
      }
      return unread.empty();
    }));
    for (const std::string& id : unread) ADD_FAILURE() << id << " was answered 201";
    ExpectEachToldOnce(written, answered);
    EXPECT_EQ(*test::Must(db_->QueryRow<std::string>({}, "PRAGMA integrity_check")), "ok");

    const std::string log = gateway_->log();
    if (const char* keep = std::getenv("OSTREL_KEEP_GATEWAY_LOG")) {
      std::FILE* file = std::fopen(keep, "w");
      if (file != nullptr) {
        std::fwrite(log.data(), 1, log.size(), file);
        std::fclose(file);
      }
    }
    seen.left = Count(log, "leaving it for delivery again") + Count(log, "Handler for");
    seen.undecryptable = Count(log, "Error decrypting message");
    seen.reconnections = Count(log, "Reconnected so that");
    seen.status_flips = static_cast<int>(*test::Must(db_->QueryRow<std::int64_t>(
        {}, "SELECT COUNT(*) FROM shared_events WHERE name LIKE '%disconnected%'")));
    // The link's own is there, or the count above could not show a flip.
    EXPECT_GT(*test::Must(db_->QueryRow<std::int64_t>(
                  {},
                  "SELECT COUNT(*) FROM shared_events WHERE name LIKE '%\\_connected' "
                  "ESCAPE '\\' AND name NOT LIKE '%disconnected'")),
              0);
    return seen;
  }

  static void Report(std::string_view run, const Seen& seen) {
    const std::string line = fmt::format(
        "{}: {} left at first, {} failed to decrypt, {} reconnections for redelivery, {} status "
        "flips, {} sends failed for a link down ({} others for the full disk or a stopped "
        "gateway)",
        run, seen.left, seen.undecryptable, seen.reconnections, seen.status_flips,
        seen.failed_sends, seen.unstored_sends);
    std::printf("%s\n", line.c_str());
    for (const auto& [answer, count] : seen.refusals) {
      std::printf("  %d x %s\n", count, answer.c_str());
    }
    ::testing::Test::RecordProperty("seen", line);
  }

  struct sigaction previous_{};
};

// A contact writes 600 texts, 50 a second, while texts are sent to it and the disk is full three
// times for 2 s, at moments the seed picks. A text whose decryption, secret or event could not be
// stored stays unacknowledged, with the sessions as they were; the client keeps it in hand, with
// the contact's later texts behind it, and takes them in order once the disk has room again: each
// of the 600 is stored exactly once, none fails to decrypt, and nothing of it shows: no
// reconnection, no change of the channel's status, no failed send.
TEST_F(FullDiskTrafficTest, TextsReceivedWhileTheDiskIsFullAreStoredOnceTheyComeAgain) {
  std::mt19937_64 random = test::SeededRandom();
  const std::string channel = LinkChannel("phone");
  const Seen seen = Traffic(channel, [&] {
    // Three spells spread over the 12 s of writing, each 2 s long.
    for (int spell = 0; spell < 3; ++spell) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
      FillDisk();
      std::this_thread::sleep_for(2s);
      FreeDisk();
    }
  });
  Report("three full-disk spells", seen);
  EXPECT_GT(seen.left, 0) << "the faults were met on the receiving side, or the test shows nothing";
  EXPECT_EQ(seen.undecryptable, 0) << gateway_->log();
  EXPECT_EQ(seen.reconnections, 0);
  EXPECT_EQ(seen.status_flips, 0);
  EXPECT_EQ(seen.failed_sends, 0);
}

// The same traffic with a full-disk spell, then the gateway killed mid-spell and started again on
// a disk that has room only for small files, so that its start meets a full disk: the database's
// write-ahead log of the killed process is read on that start, and the sessions it holds are the
// last ones used. Every text is stored once and none fails to decrypt.
TEST_F(FullDiskTrafficTest, AKillAndAStartOnAFullDiskLoseNoTextAndReadTheLastSessions) {
  std::mt19937_64 random = test::SeededRandom();
  const std::string channel = LinkChannel("phone");
  const Seen seen = Traffic(channel, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 1500));
    FillDisk();
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1000));
    const std::string before = gateway_->log();
    db_.reset();  // so that no process but the next gateway has the database open
    gateway_->Kill();
    // Room for the lock file and the shared memory of the log, none for the database or its log:
    // inherited by the new gateway from its start.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit small{64 * 1024, previous.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    gateway_ = std::make_unique<test::ChildProcess>(OSTREL_GATEWAY_PROGRAM,
                                                    std::vector<std::string>{}, env_);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + random() % 2000));
    FreeDisk();
    killed_log_ = before;
    ASSERT_TRUE(gateway_->Logs("http server started")) << gateway_->log();
    db_ = test::Must(sql::Pool::Open(
        {}, {{.path = dir_ / "ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
  });
  Report("a kill and a start on a full disk", seen);
  EXPECT_EQ(seen.undecryptable + Count(killed_log_, "Error decrypting message"), 0)
      << gateway_->log();
}

// The gateway beside the sandbox program as FullDiskTrafficTest has it, reaching the service
// through a relay that the test can cut.
class StatusUnderFaultsTest : public FullDiskTrafficTest {
 protected:
  void BeforeGatewayStarts() override { RelayTheService(); }

  // The channel's row, as it is stored.
  std::string StoredStatus(const std::string& channel) {
    return test::Must(db_->QueryRow<std::string>(
                          {}, "SELECT status FROM gateway_channels WHERE id = ?1", channel))
        .value_or("no row");
  }
  // As the API reports it.
  std::string ReportedStatus(const std::string& channel) {
    const auto answer =
        test::CallApi(gateway_port_, "GET", fmt::format("/api/channel/channels/{}", channel));
    return answer ? test::StringField(*answer, "status") : answer.error().text();
  }

  // The milliseconds of the day, local time, of `at`: how the client's log lines tell the time.
  static std::int64_t TimeOfDay(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + millis;
  }

  // When, in milliseconds of the day, the client logged that it reconnects of its own accord so
  // that the service delivers again what could not be stored: for those moments the channel is
  // not linked.
  static std::vector<std::int64_t> OwnReconnects(std::string_view log) {
    std::vector<std::int64_t> at;
    for (const std::string_view line : Split(log, '\n')) {
      if (!line.contains("Reconnected so that the messages left unacknowledged")) continue;
      const auto hours = ParseInt<int>(line.substr(0, 2));
      const auto minutes = ParseInt<int>(line.substr(3, 2));
      const auto seconds = ParseInt<int>(line.substr(6, 2));
      const auto millis = ParseInt<int>(line.substr(9, 3));
      if (hours && minutes && seconds && millis) {
        at.push_back(((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *millis);
      }
    }
    return at;
  }
};

// The link is cut and comes back while the database refuses the connection's event, as a full
// disk would: the channel is linked, so it is reported connected and sends, though its row still
// says it is not; once the database writes again, the row says so within seconds.
TEST_F(StatusUnderFaultsTest, AConnectionWhoseEventTheDatabaseRefusedIsStoredOnceItWritesAgain) {
  const std::string channel = LinkChannel("phone");
  ASSERT_FALSE(HasFailure()) << "the channel did not link";
  const auto stored_status = [&] { return StoredStatus(channel); };
  const auto reported_status = [&] { return ReportedStatus(channel); };
  const auto send = [&](int i) {
    return test::Must(
        test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                      fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"linked #{}"}})",
                                  channel, kContact, i)));
  };
  RefuseOutboxRows("refuse_connected", "NEW.name = 'channel.gateway_connected'");
  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return stored_status() == "DISCONNECTED"; }))
      << stored_status();
  relay_->Restore();
  ASSERT_TRUE(test::Eventually([&] { return send(0).status == 201; }, 60s)) << gateway_->log();
  for (int i = 1; i <= 5; ++i) {
    const test::RawResponse sent = send(i);
    EXPECT_EQ(sent.status, 201) << sent.body;
  }
  EXPECT_EQ(reported_status(), "CONNECTED");
  EXPECT_EQ(stored_status(), "DISCONNECTED") << "the database took the event after all";

  AcceptOutboxRows("refuse_connected");
  const auto writes_again = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::Eventually([&] { return stored_status() == "CONNECTED"; }, 5s))
      << stored_status() << gateway_->log();
  std::printf(
      "the stored status was the live one %.2f s after the database wrote again\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - writes_again).count());
  EXPECT_TRUE(gateway_->log().contains("connection event stored once the database wrote again"));
}

// Full-disk spells among kills and cuts of the link, in an order and after pauses that the seed
// picks (OSTREL_FAULT_ROUNDS faults, 9 by default), while texts go both ways. The events of the
// status changes that a cut or a kill brings about during a spell cannot be stored either. After
// each fault, once the channel is linked again, its stored status is CONNECTED within seconds;
// between faults no send is refused as not connected, but in the moment that the client would take
// to reconnect of its own accord for messages it could not keep in hand (which it has no cause to
// here); and the daemon is told of each message once.
TEST_F(StatusUnderFaultsTest, TheStoredStatusFollowsTheLinkAndNoSendIsRefusedWhileLinked) {
  using Clock = std::chrono::steady_clock;
  std::mt19937_64 random = test::SeededRandom();
  const char* rounds_text = std::getenv("OSTREL_FAULT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 9;
  constexpr Duration kRowLagAllowed = 5s;
  const std::string channel = LinkChannel("phone");
  ASSERT_FALSE(HasFailure()) << "the channel did not link";
  const auto stored_status = [&] { return StoredStatus(channel); };
  const auto reported_status = [&] { return ReportedStatus(channel); };

  std::mutex mutex;
  std::vector<std::string> answered;  // guarded by mutex
  struct Refusal {
    Clock::time_point at;
    std::int64_t time_of_day;
    std::string body;
  };
  std::vector<Refusal> refused;      // guarded by mutex
  Clock::time_point last_answered;   // guarded by mutex
  std::vector<std::string> written;  // by the contact's thread until it is joined
  std::atomic<bool> stop{false};
  std::thread contact([&] {
    for (int i = 0; !stop; ++i) {
      written.push_back(ContactWrites(fmt::format("status #{}", i)));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) {
      const auto sent =
          test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel,
                                    kContact, fmt::format("sent #{}", i)));
      if (sent) {
        const std::lock_guard lock(mutex);
        if (sent->status == 201) {
          answered.push_back(test::StringField(*sent, "messageId"));
          last_answered = Clock::now();
        } else if (sent->body.contains("INTEGRATION_NOT_CONNECTED")) {
          refused.push_back(
              {Clock::now(), TimeOfDay(std::chrono::system_clock::now()), sent->body});
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<std::pair<Clock::time_point, Clock::time_point>> quiet;  // between faults
  std::string earlier_logs;                                            // of the gateways killed
  Duration worst_lag{};
  std::array<int, 3> faults{};
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point calm = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 2000));
    quiet.emplace_back(calm, Clock::now());
    const int fault = static_cast<int>(random() % 3);
    ++faults[fault];
    SCOPED_TRACE(fmt::format("round {}: {}", round,
                             std::array{"a full disk", "a cut link", "a kill"}[fault]));
    if (fault == 0) {
      FillDisk();
      std::this_thread::sleep_for(2s);
      FreeDisk();
    } else if (fault == 1) {
      relay_->Cut();
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
      relay_->Restore();
    } else {
      earlier_logs += gateway_->log();
      gateway_->Kill();
      StartGateway();
    }
    const Clock::time_point over = Clock::now();
    // Linked again: a send has gone through since, and the channel says it is connected.
    const bool linked = test::Eventually(
        [&] {
          const std::lock_guard lock(mutex);
          return last_answered > over;
        },
        90s);
    EXPECT_TRUE(linked) << reported_status() << gateway_->log();
    if (!linked) break;
    const Clock::time_point relinked = Clock::now();
    EXPECT_TRUE(test::Eventually([&] { return stored_status() == "CONNECTED"; }, 60s))
        << stored_status();
    worst_lag = std::max<Duration>(worst_lag, Clock::now() - relinked);
    EXPECT_EQ(reported_status(), "CONNECTED");
  }
  stop = true;
  contact.join();
  sender.join();

  const std::string log = earlier_logs + gateway_->log();
  const std::vector<std::int64_t> reconnects = OwnReconnects(log);
  int refused_between = 0;
  int refused_while_linked = 0;
  for (const Refusal& refusal : refused) {
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      const auto& [from, to] = quiet[i];
      if (refusal.at < from || refusal.at > to) continue;
      ++refused_between;
      // The log line comes just before the client drops its connection to log in anew.
      if (std::ranges::any_of(reconnects, [&](std::int64_t reconnect) {
            return refusal.time_of_day >= reconnect - 100 &&
                   refusal.time_of_day <= reconnect + 2000;
          })) {
        continue;
      }
      ++refused_while_linked;
      ADD_FAILURE() << "refused " << std::chrono::duration<double>(refusal.at - from).count()
                    << " s into the calm before fault " << i << ": " << refusal.body
                    << (refused_while_linked == 1 ? log : "");
    }
  }
  std::printf(
      "%d faults (%d full disks, %d cuts, %d kills): %zu sends answered 201, %zu refused as not "
      "connected, %d of them between faults, %d of these while the client reconnected of its own "
      "accord; the stored status lagged at most %.1f s behind the link coming back\n",
      rounds, faults[0], faults[1], faults[2], answered.size(), refused.size(), refused_between,
      refused_between - refused_while_linked, std::chrono::duration<double>(worst_lag).count());
  EXPECT_LE(worst_lag, kRowLagAllowed);
  ExpectEachToldOnce(written, answered);
  EXPECT_EQ(*test::Must(db_->QueryRow<std::string>({}, "PRAGMA integrity_check")), "ok");
}

using ResentMessagesTest = test::GatewayWithSandbox;

// The phone's answer to a request to resend messages holds messages that exist nowhere else. When
// the gateway cannot store the event of one (its outbox refuses the row, as a full disk would),
// the whole answer stays unacknowledged, with its plaintext kept, in hand: once the outbox takes
// rows again the client handles it again, without a reconnection, and each message in it is
// stored once, also the one whose event was stored the first time.
TEST_F(ResentMessagesTest, AnAnswerWhoseMessageCouldNotBeStoredComesAgainAndEachIsStoredOnce) {
  LinkChannel("phone");
  RefuseOutboxRows("refuse_resent", "NEW.payload LIKE '%refused the first time%'");
  const test::RawResponse resent = test::Must(test::CallApi(
      sandbox_port_, "POST", "/resend",
      fmt::format(R"({{"from":"{}","texts":["stored at once","refused the first time"]}})",
                  kContact)));
  ASSERT_EQ(resent.status, 200) << resent.body;
  const json::Value body = test::Must(json::Parse(resent.body));
  const json::Value* ids = body.Find("ids");
  ASSERT_TRUE(ids != nullptr && ids->items().size() == 2) << resent.body;
  const std::string taken(ids->items()[0].text());
  const std::string refused(ids->items()[1].text());

  ASSERT_TRUE(test::Eventually([&] { return StoredTimes(taken) == 1; })) << gateway_->log();
  ASSERT_TRUE(test::Eventually([&] {
    return gateway_->log().contains("failed to persist domain events");
  })) << gateway_->log();
  AcceptOutboxRows("refuse_resent");

  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(refused) == 1; })) << gateway_->log();
  // The pass that stored it says so once it has ended, a moment after the row is there.
  EXPECT_TRUE(test::Eventually([&] {
    return gateway_->log().contains("Handled 1 messages again");
  })) << gateway_->log();
  EXPECT_FALSE(gateway_->log().contains("Reconnected so that")) << "taken again from hand";
  std::this_thread::sleep_for(3s);  // a second copy would have been projected by now
  EXPECT_EQ(StoredTimes(taken), 1);
  EXPECT_EQ(StoredTimes(refused), 1);
}

// A text goes out while the database refuses its event, as a full disk would: the send is
// answered 201, and once the database writes again the text's row is stored and the daemon told.
TEST_F(ResentMessagesTest, ASentTextWhoseEventTheDatabaseRefusedIsStoredOnceItWritesAgain) {
  const std::string channel = LinkChannel("phone");
  RefuseOutboxRows("refuse_sent", "NEW.name = 'channel.message_sent'");
  const test::RawResponse sent = test::Must(test::CallApi(
      gateway_port_, "POST", "/api/messaging/messages/text",
      fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"kept"}})", channel, kContact)));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string id = test::StringField(sent, "messageId");
  ASSERT_TRUE(test::Eventually([&] {
    return gateway_->log().contains("send_message: failed to emit message_sent event");
  })) << gateway_->log();
  EXPECT_EQ(StoredTimes(id), 0);
  AcceptOutboxRows("refuse_sent");
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(id) == 1; })) << gateway_->log();
  ExpectEachToldOnce({}, {id});
  EXPECT_EQ(PublishedTimes()[id], 1);
}

using HistoryThenLiveTest = test::GatewayWithSandbox;

// A contact's text that the phone's history brings first (as around a pairing, when history and
// live delivery overlap) and the service itself after: the history's row is the message's row,
// and the daemon is told of the message once, when it arrives live, whoever wrote its row; also
// when the gateway was killed between the two, and not again when the service delivers it again.
TEST_F(HistoryThenLiveTest, AMessageTheHistoryStoredFirstIsToldOnceWhenItArrives) {
  LinkChannel("phone");
  const auto contact_writes = [&](std::string_view text, std::string_view id) {
    const test::RawResponse sent = test::Must(
        test::CallApi(sandbox_port_, "POST", "/send",
                      fmt::format(R"({{"from":"{}","text":"{}","id":"{}"}})", kContact, text, id)));
    ASSERT_EQ(sent.status, 200) << sent.body;
  };
  std::vector<std::string> written;
  for (const bool kill : {false, true}) {
    const std::string text = kill ? "in the history, then a kill" : "in the history first";
    const test::RawResponse history =
        test::Must(test::CallApi(sandbox_port_, "POST", "/history",
                                 fmt::format(R"({{"from":"{}","text":"{}"}})", kContact, text)));
    ASSERT_EQ(history.status, 200) << history.body;
    const std::string id = test::StringField(history, "id");
    ASSERT_TRUE(test::Eventually([&] { return StoredTimes(id) == 1; })) << gateway_->log();
    EXPECT_EQ(PublishedTimes()[id], 0) << "the history tells the daemon of no message";
    if (kill) {
      db_.reset();
      gateway_->Kill();
      StartGateway();
      db_ = test::Must(sql::Pool::Open(
          {}, {{.path = dir_ / "ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
    }
    contact_writes(text, id);
    written.push_back(id);
    ExpectEachToldOnce(written, {});
    EXPECT_EQ(StoredTimes(id), 1);
  }
  // Delivered again by the service: by the time a new text is told, the copy has been handled.
  contact_writes("delivered again", written.back());
  written.push_back(ContactWrites("after the copy"));
  ExpectEachToldOnce(written, {});
}

// The service's side goes away during the upgrade, during the login, or while linked, in an order
// and after pauses that the seed decides. The channel comes back linked each time, over a new
// connection and without a new code, and the database stays sound.
TEST_F(FaultProcessTest, AConnectionDroppedAtAnyPointComesBackLinked) {
  std::mt19937_64 random = test::SeededRandom();
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  sandbox::Phone phone(*sandbox, test::Must(tamsel::ParseJID("15550100:4@s.whatsapp.net")),
                       test::Must(tamsel::ParseJID("88800100:4@lid")));
  test::ChildProcess& gateway = StartGatewayOn(*sandbox);
  ASSERT_TRUE(gateway.Logs("http server started")) << gateway.log();

  const std::string id = IdOf(test::Must(CreateChannel("phone")));
  ASSERT_FALSE(id.empty());
  const std::string channel = "/api/channel/channels/" + id;
  auto connect = test::Must(Post(channel + "/connect"));
  ASSERT_EQ(connect.status, 200) << connect.body;
  auto session = test::Must(sandbox->WaitSession(Context().WithTimeout(30s), 0));
  ASSERT_OK(phone.Scan(*session, Field(connect, "qrCode")));
  ASSERT_OK(phone.AwaitConfirmation(Context().WithTimeout(30s), *session));
  const auto status = [&] {
    auto answer = Get(channel);
    return answer ? Field(*answer, "status") : "no answer: " + answer.error().text();
  };
  ASSERT_TRUE(test::Eventually([&] { return status() == "CONNECTED"; }, 60s)) << status();

  const auto newest = [&] {
    return test::Must(
        sandbox->WaitSession(Context().WithTimeout(5s), sandbox->session_count() - 1));
  };
  const auto restore_login = [&] {
    sandbox->OnLogin([](sandbox::Session& s) {
      s.Send(tamsel::MakeNode("success", {{"t", SystemClock().Now().Unix()}}));
    });
  };
  for (int round = 0; round < 4; ++round) {
    const int sessions = sandbox->session_count();
    const int point = static_cast<int>(random() % 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    SCOPED_TRACE(fmt::format("round {}, drop {}", round,
                             std::array{"while linked", "during the upgrade", "at login"}[point]));
    if (point == 1) sandbox->RefuseUpgrades(503, 1 + static_cast<int>(random() % 2));
    if (point == 2) {
      sandbox->OnLogin([&](sandbox::Session& s) {
        restore_login();
        s.Close(0);
      });
    }
    newest()->Close(random() % 2 == 0 ? 0 : 1011);
    EXPECT_TRUE(test::Eventually(
        [&] { return status() == "CONNECTED" && sandbox->session_count() > sessions; }, 90s))
        << status() << gateway.log();
    restore_login();
  }

  ::kill(gateway.pid(), SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
  EXPECT_EQ(Stored().second, "ok");
}

// A service that takes the connection and then closes it, or leaves it silent, before the
// handshake is done cannot be reached: a connect or a restart of a channel to pair says the
// channel is not connected, and never fails as an error of the gateway's own, the stored status
// staying as it was; a restart of a linked channel says it is connecting, as it is shown, and it
// goes on trying by itself, so that it links once the service answers again, with no other
// connect. The channel to pair links at the end.
TEST_F(FaultProcessTest, AServiceThatTakesTheConnectionAndThenFailsCannotBeReached) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  sandbox::Phone phone(*sandbox, test::Must(tamsel::ParseJID("15550100:4@s.whatsapp.net")),
                       test::Must(tamsel::ParseJID("88800100:4@lid")));
  test::ChildProcess& gateway = StartGatewayOn(*sandbox);
  ASSERT_TRUE(gateway.Logs("http server started")) << gateway.log();
  const auto status = [&](const std::string& id) {
    auto answer = Get("/api/channel/channels/" + id);
    return answer ? Field(*answer, "status") : "no answer: " + answer.error().text();
  };
  const auto link = [&](const std::string& id) {
    const test::RawResponse connect =
        test::Must(Post(fmt::format("/api/channel/channels/{}/connect", id)));
    ASSERT_EQ(connect.status, 200) << connect.body;
    const std::string code = Field(connect, "qrCode");
    if (!code.empty()) {
      auto session = test::Must(
          sandbox->WaitSession(Context().WithTimeout(30s), sandbox->session_count() - 1));
      ASSERT_OK(phone.Scan(*session, code));
      ASSERT_OK(phone.AwaitConfirmation(Context().WithTimeout(30s), *session));
    }
    EXPECT_TRUE(test::Eventually([&] { return status(id) == "CONNECTED"; }, 60s)) << status(id);
  };
  const std::string linked = IdOf(test::Must(CreateChannel("linked")));
  link(linked);
  ASSERT_FALSE(HasFailure());
  const std::string unpaired = IdOf(test::Must(CreateChannel("unpaired")));
  auto db = test::Must(sql::Pool::Open({}, {{.path = dir_.path() + "/ostrel.db"}}));
  const auto stored = [&](const std::string& id) {
    return test::Must(db->QueryRow<std::string>(
                          {}, "SELECT status FROM gateway_channels WHERE id = ?1", id))
        .value_or("no row");
  };

  using Fault = sandbox::Sandbox::HandshakeFault;
  for (const Fault fault : {Fault::kClose, Fault::kSilent}) {
    SCOPED_TRACE(fault == Fault::kClose ? "closed after 0.2 s" : "silent");
    sandbox->BreakHandshakes(fault, 1'000);
    for (const auto& [id, action] : std::vector<std::pair<std::string, std::string>>{
             {unpaired, "connect"}, {unpaired, "restart"}, {linked, "restart"}}) {
      const test::RawResponse answer =
          test::Must(Post(fmt::format("/api/channel/channels/{}/{}", id, action)));
      std::printf("%s of the %s channel: %d %s\n", action.c_str(),
                  id == linked ? "linked" : "unpaired", answer.status, answer.body.c_str());
      if (id == linked) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(Field(answer, "state"), "CONNECTING") << answer.body;
        EXPECT_EQ(status(id), "CONNECTING");
        continue;
      }
      EXPECT_EQ(answer.status, 400) << action << ": " << answer.body;
      EXPECT_EQ(Field(answer, "code"), "INTEGRATION_NOT_CONNECTED") << answer.body;
      EXPECT_EQ(stored(id), "CREATED");
    }
    // Still trying, and shown so, a while after the restart.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(status(linked), "CONNECTING");
    sandbox->BreakHandshakes(fault, 0);
    const auto answers = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::Eventually([&] { return status(linked) == "CONNECTED"; }, 60s))
        << status(linked) << gateway.log();
    std::printf("linked %lld ms after the service answered again\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - answers)
                                           .count()));
  }
  link(unpaired);
  EXPECT_FALSE(gateway.log().contains("unhandled error in HTTP mapper")) << gateway.log();
  ::kill(gateway.pid(), SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0);
}

// While the service cannot be reached, a connect of a linked channel says it is connecting, and a
// logout, or the connect of a channel still to be paired, is refused as for a channel that is not
// connected; nothing changes, and once the service answers the channel links again by itself.
TEST_F(StatusUnderFaultsTest, AConnectAndALogoutWhileTheServiceRefusesSayTheChannelIsNotConnected) {
  const std::string channel = LinkChannel("phone");
  ASSERT_FALSE(HasFailure()) << "the channel did not link";
  const test::RawResponse created = test::Must(
      test::CallApi(gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"new"})"));
  const std::string unpaired = test::StringField(created, "id");
  relay_->Cut();
  ASSERT_TRUE(test::Eventually([&] { return ReportedStatus(channel) == "CONNECTING"; }))
      << ReportedStatus(channel);
  struct Case {
    std::string_view method;
    std::string path;
    int status;
    std::string_view code;  // or the state answered
  };
  const Case cases[] = {
      {"POST", fmt::format("/api/channel/channels/{}/connect", channel), 200, "CONNECTING"},
      {"DELETE", fmt::format("/api/channel/channels/{}/logout", channel), 400,
       "INTEGRATION_NOT_CONNECTED"},
      {"POST", fmt::format("/api/channel/channels/{}/connect", unpaired), 400,
       "INTEGRATION_NOT_CONNECTED"},
  };
  for (const Case& each : cases) {
    const test::RawResponse answer =
        test::Must(test::CallApi(gateway_port_, each.method, each.path));
    EXPECT_EQ(answer.status, each.status) << each.method << " " << each.path << ": " << answer.body;
    EXPECT_EQ(test::StringField(answer, answer.status == 200 ? "state" : "code"), each.code)
        << answer.body;
    EXPECT_EQ(ReportedStatus(channel), "CONNECTING");
  }
  EXPECT_FALSE(gateway_->log().contains("unhandled error in HTTP mapper")) << gateway_->log();
  relay_->Restore();
  EXPECT_TRUE(test::Eventually([&] { return ReportedStatus(channel) == "CONNECTED"; }, 60s))
      << ReportedStatus(channel);
  SendsAndIsRead(channel, "after the cut");
}

// A logout while the service takes what is sent and answers nothing is refused as for a channel
// that is not connected, once the silence is known and not when the request's own time runs out:
// it is not carried out later, when the service answers again, and changes nothing.
TEST_F(StatusUnderFaultsTest, ALogoutWhileTheServiceIsSilentSaysTheChannelIsNotConnected) {
  const std::string channel = LinkChannel("phone");
  ASSERT_FALSE(HasFailure()) << "the channel did not link";
  relay_->Silence();
  ASSERT_TRUE(test::Eventually([&] { return ReportedStatus(channel) == "CONNECTING"; }, 120s))
      << ReportedStatus(channel);
  test::RawConnection connection = test::Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(connection.Send(fmt::format(
      "DELETE /api/channel/channels/{}/logout HTTP/1.1\r\nHost: localhost\r\n\r\n", channel)));
  // Well within the request's own time: a logout still waiting then would reach the service.
  std::this_thread::sleep_for(5s);
  relay_->Restore();
  const test::RawResponse answer = test::Must(connection.ReadResponse(150s));
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(test::StringField(answer, "code"), "INTEGRATION_NOT_CONNECTED") << answer.body;
  EXPECT_TRUE(test::Eventually([&] { return ReportedStatus(channel) == "CONNECTED"; }, 60s))
      << ReportedStatus(channel);
  SendsAndIsRead(channel, "after the silence");
}

// A logout is written just as the service falls silent: it may be carried out whenever the
// service wakes, so it is answered as a send already written is, with its outcome unknown. Once
// the service has carried it out, it ends the link as removed: the channel is DISCONNECTED, the
// logout is told once, and a text is refused.
TEST_F(StatusUnderFaultsTest, ALogoutWrittenIntoASilenceIsUnknownUntilTheServiceCarriesItOut) {
  const std::string channel = LinkChannel("phone");
  ASSERT_FALSE(HasFailure()) << "the channel did not link";
  relay_->Silence();
  test::RawConnection connection = test::Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(connection.Send(fmt::format(
      "DELETE /api/channel/channels/{}/logout HTTP/1.1\r\nHost: localhost\r\n\r\n", channel)));
  const test::RawResponse answer = test::Must(connection.ReadResponse(150s));
  std::printf("the logout was answered %d: %s\n", answer.status, answer.body.c_str());
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(test::StringField(answer, "code"), "EXTERNAL_SERVICE_ERROR") << answer.body;
  const auto told = [&] {
    return *test::Must(db_->QueryRow<std::int64_t>(
        {},
        "SELECT COUNT(*) FROM shared_outbox WHERE source = 'integration' AND name = "
        "'integration.channel.logged_out'"));
  };
  EXPECT_EQ(told(), 0);

  relay_->Restore();
  EXPECT_TRUE(test::Eventually([&] { return ReportedStatus(channel) == "DISCONNECTED"; }, 60s))
      << ReportedStatus(channel);
  EXPECT_TRUE(test::Eventually([&] { return told() == 1; }, 30s)) << told();
  const test::RawResponse refused = test::Must(
      test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                    fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"after the logout"}})",
                                channel, kContact)));
  EXPECT_EQ(refused.status, 400) << refused.body;
  std::this_thread::sleep_for(3s);  // a second notice would be on its way by now
  EXPECT_EQ(told(), 1);
}

}  // namespace
}  // namespace ostrel
