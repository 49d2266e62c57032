/*
 * Tests ChatPatches against scripted services and a real store. The fixture's `send` and `fetch`
 * take their replies from queues and record each call along with the locks held at that moment, so
 * a test fills the queues, runs one action and compares the records. To prove that store writes
 * happen under the decode lock, the fixture blocks the database from a second connection until it
 * sees that lock taken.
 */
#include "gateway/whatsapp/chat_patches.h"

#include <gtest/gtest.h>

#include <future>

#include "base/sql/connection.h"
#include "gateway/channel/port.h"
#include "tamsel/appstate/keys.h"
#include "tamsel/appstate/sync.h"
#include "tamsel/appstate/test_account.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace appstate = tamsel::appstate;
using appstate::test::kKeyA;
using appstate::test::TestAccount;
using ostrel::test::Must;

constexpr std::string_view kName = "regular_low";

// Whether a thread holds `mutex` now, asked from a thread of its own, so that the holder itself
// may ask.
bool Held(std::mutex& mutex) {
  // Calling try_lock on a std::mutex the same thread already holds is undefined, hence the extra
  // thread. The answer is true only for the moment of asking.
  return std::async(std::launch::async,
                    [&mutex] {
                      const bool free = mutex.try_lock();
                      if (free) mutex.unlock();
                      return !free;
                    })
      .get();
}

class ChatPatchesTest : public ::testing::Test {
 protected:
  // The test snapshots and patches are made with this key, so the account needs it to decode them.
  ChatPatchesTest() { account_.AddKey(kKeyA); }

  // The lambdas capture the fixture, so every object made here shares the same queues, records and
  // mutexes.
  ChatPatches Patches() {
    return ChatPatches(account_.device(),
                       {.send =
                            [this](const Context&, const appstate::PatchInfo& patch) {
                              sent_.push_back(patch);
                              // An empty queue means success, so a test lists just the replies up
                              // to its last failure.
                              Result<void> answer =
                                  answers_.empty() ? Result<void>() : answers_.front();
                              if (!answers_.empty()) answers_.erase(answers_.begin());
                              return answer;
                            },
                        .fetch = [this](const Context&, const std::string& name, std::uint64_t from,
                                        bool snapshot) -> Result<appstate::PatchList> {
                          // Recorded before the error is returned, so a failed query counts as a
                          // fetch too.
                          fetches_.push_back({from, snapshot});
                          locked_while_fetching_ = Held(mutex_);
                          // Accumulates over all fetches, so one query made under the decode lock
                          // is enough to fail the test; the line above keeps the last fetch's
                          // answer.
                          decode_locked_while_fetching_ |= Held(decode_mutex_);
                          if (fetch_error_) return Fail(*fetch_error_);
                          // A page without snapshot, patches or a promise of more: the rebuild
                          // stops after it and stores nothing.
                          if (pages_.empty()) return appstate::PatchList{.name = name};
                          appstate::PatchList page = pages_.front();
                          pages_.erase(pages_.begin());
                          // The database must be blocked before the page is handed over, or its
                          // writes could be finished before anyone watches.
                          if (watch_writes_) HoldWritesUntilDecodeLocked();
                          return page;
                        },
                        .sync_mutex = &mutex_,
                        .decode_mutex = &decode_mutex_},
                       Logger(), "channel-1");
  }

  // Counts rows instead of reading the version, because the store reports a missing row as version
  // 0 and could not tell it from a stored 0.
  std::int64_t StoredVersionRows() {
    return Must(account_.pool().QueryRow<std::int64_t>(
                    {}, "SELECT count(*) FROM tamsel_app_state_version WHERE name = ?1",
                    std::string(kName)))
        .value();
  }

  // Holds the database's write lock until the decode lock is taken, or for 10 seconds: the store
  // write that comes next waits meanwhile, and is seen to be made under the decode lock when its
  // writer takes that lock while it waits. Records whether it was.
  void HoldWritesUntilDecodeLocked() {
    auto writer = std::shared_ptr<sql::Connection>(
        Must(sql::Connection::Open({}, {.path = account_.pool().path()})));
    // Takes SQLite's single write lock at once, before this function returns; a plain BEGIN would
    // wait for the first write to take it.
    Must(writer->Exec({}, "BEGIN IMMEDIATE"));
    // The future has to be kept: dropping one from std::async waits for its thread, which would
    // hold up the very caller whose lock is being awaited.
    writes_.push_back(std::async(std::launch::async, [this, writer] {
      const bool locked = test::Eventually([&] { return Held(decode_mutex_); }, 10s);
      Must(writer->Exec({}, "ROLLBACK"));
      return locked;
    }));
  }

  TestAccount account_;
  bool watch_writes_ = false;
  std::vector<std::future<bool>> writes_;  // of HoldWritesUntilDecodeLocked, whether locked
  std::mutex mutex_;
  std::mutex decode_mutex_;
  std::vector<Result<void>> answers_;
  std::vector<appstate::PatchInfo> sent_;
  // The version asked from and whether a snapshot was wanted, per query.
  std::vector<std::pair<std::uint64_t, bool>> fetches_;
  std::vector<appstate::PatchList> pages_;
  // While set, every fetch fails with it, before the page queue is looked at.
  std::optional<Error> fetch_error_;
  bool locked_while_fetching_ = false;
  bool decode_locked_while_fetching_ = false;
};

TEST_F(ChatPatchesTest, OnlyStaleStateLeadsToOneRebuildAndOneResend) {
  const Error plain("bad-request");
  // The text has neither "conflict" nor "LTHash" in it, so this one can be recognised by kind
  // alone; the next one is there for its text.
  const Error conflict(appstate::kErrAppStateConflict, "refused with 409");
  const Error hash = Error("failed to verify patch").Wrap("mismatching LTHash after sending");
  const Error again("still refused");
  struct Case {
    std::string name;
    std::vector<Result<void>> answers;
    std::optional<Error> fetch_error;
    std::size_t sends;
    std::size_t fetches;
    std::string error;  // empty for success
  };
  // A conflict costs one fetch and a second send. Where the fetch fails, the second send is left
  // out, and the error carries the prefix of the step that failed.
  const std::vector<Case> cases = {
      {"other errors pass unchanged", {Fail(plain)}, {}, 1, 0, "bad-request"},
      {"conflict recognised by kind", {Fail(conflict)}, {}, 2, 1, ""},
      {"hash mismatch recognised by text", {Fail(hash)}, {}, 2, 1, ""},
      {"a second refusal is returned", {Fail(conflict), Fail(again)}, {}, 2, 1, "still refused"},
      {"a failed rebuild ends it",
       {Fail(conflict)},
       Error("offline"),
       1,
       1,
       "fetch patches: offline"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Queues and records belong to the fixture, so each case sets or clears them to keep the
    // previous one's leftovers out.
    answers_ = test_case.answers;
    fetch_error_ = test_case.fetch_error;
    sent_.clear();
    fetches_.clear();
    const auto result = Patches().PinChat({}, "4915500000001", true);
    EXPECT_EQ(sent_.size(), test_case.sends);
    EXPECT_EQ(fetches_.size(), test_case.fetches);
    if (test_case.error.empty()) {
      EXPECT_OK(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), test_case.error);
    }
  }
}

TEST_F(ChatPatchesTest, MuteEndIsTakenOnlyForAMuteWithAPositiveEnd) {
  struct Case {
    bool mute;
    std::int64_t end;
    // Empty means that the patch has no end field at all, which differs from -1, the value written
    // for a mute without an end.
    std::optional<std::int64_t> stored_end;
  };
  for (const Case& test_case : std::vector<Case>{{true, 0, -1},
                                                 {true, -5, -1},
                                                 {true, 1'800'000'000'000, 1'800'000'000'000},
                                                 {false, 1'800'000'000'000, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << test_case.mute << " " << test_case.end);
    sent_.clear();
    ASSERT_OK(
        Patches().MuteChat({}, "4915500000001@s.whatsapp.net", test_case.mute, test_case.end));
    ASSERT_EQ(sent_.size(), 1u);
    const auto& mute = sent_[0].mutations.at(0).value.muteaction();
    EXPECT_EQ(mute.muted(), test_case.mute);
    EXPECT_EQ(mute.has_muteendtimestamp() ? std::optional(mute.muteendtimestamp()) : std::nullopt,
              test_case.stored_end);
  }
}

// Two "@" make the address unreadable, so parsing fails and the empty `sent_` shows that no patch
// went out.
TEST_F(ChatPatchesTest, BadAddressIsRefusedBeforeSending) {
  const auto result = Patches().ArchiveChat({}, "a@b@c", true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrInvalidRemoteId)) << result.error().text();
  EXPECT_EQ(result.error().text(), R"(invalid remote_id: malformed JID "a@b@c")");
  EXPECT_TRUE(sent_.empty());
}

// The decode lock is held around the reset and each page's decode and writes, never across a
// query, so that the client's recovery answers are not held up by the server.
TEST_F(ChatPatchesTest, RebuildFollowsEveryPageUnderTheSyncLockAndReplacesOldRows) {
  // A stale copy at version 9 with MACs of its own.
  Must(account_.store().PutAppStateVersion({}, std::string(kName), 9, {}));
  // This old MAC row must be gone at the end; if it survived, the final count would be 6 instead
  // of 5.
  Must(account_.store().PutAppStateMutationMACs(
      {}, std::string(kName), 9, {{.index_mac = Bytes(32, 1), .value_mac = Bytes(32, 2)}}));

  // The server: a snapshot at version 2 with three records, then two pages of one patch each.
  appstate::HashState server;
  appstate::PatchList first{.name = std::string(kName), .has_more_patches = true};
  first.snapshot = appstate::test::MakeSnapshot(kKeyA, kName, 2, 3);
  {
    appstate::PatchList replay{.name = std::string(kName), .snapshot = first.snapshot};
    // A second account decodes the snapshot to learn the version and hash that the server would
    // hold, apart from the store under test.
    TestAccount phone("200");
    phone.AddKey(kKeyA);
    server = phone.processor().DecodePatches({}, replay, {}, false).state;
  }
  for (int chat : {10, 11}) {
    WAServerSync::SyncdPatch patch;
    *patch.add_mutations() = appstate::test::PinMutation(kKeyA, chat);
    // Seals the patch on the server's state and moves that state on, from 2 to 3 for chat 10 and
    // to 4 for chat 11.
    appstate::test::Seal(patch, kName, kKeyA, server);
    // Chat 10's patch travels in the same page as the snapshot, so one page has to apply both;
    // chat 11's makes up the second page.
    if (chat == 10) {
      first.patches.push_back(patch);
    } else {
      pages_.push_back({.name = std::string(kName), .patches = {patch}});
    }
  }
  pages_.insert(pages_.begin(), first);

  // The reset waits for the database first, then each of the two pages.
  watch_writes_ = true;
  // Called by hand because the reset comes before any fetch; the two pages set up their own holds
  // when they are fetched.
  HoldWritesUntilDecodeLocked();
  ASSERT_OK(Patches().FetchAppStateSkipValidation({}, std::string(kName)));
  // From 0 with the snapshot, then from 3, which is the snapshot's 2 plus the patch that came with
  // it.
  EXPECT_EQ(fetches_, (std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {3, false}}));
  EXPECT_TRUE(locked_while_fetching_);
  EXPECT_FALSE(decode_locked_while_fetching_);
  ASSERT_EQ(writes_.size(), 3u);
  for (std::size_t write = 0; write < writes_.size(); ++write) {
    // get() waits for the watcher, which gives false if ten seconds passed without the decode lock
    // being seen held.
    EXPECT_TRUE(writes_[write].get()) << "write " << write << " without the decode lock";
  }
  const auto stored = Must(account_.store().GetAppStateVersion({}, std::string(kName)));
  EXPECT_EQ(stored.version, 4u);
  EXPECT_EQ(stored.hash, server.hash);
  // Three records from the snapshot and one from each of the two patches.
  EXPECT_EQ(account_.MACRows(kName), 5);
}

// The old version 9 is deleted and the default empty page puts nothing in its place, so no row is
// left.
TEST_F(ChatPatchesTest, RebuildOfAnEmptyCollectionStoresNoVersion) {
  Must(account_.store().PutAppStateVersion({}, std::string(kName), 9, {}));
  ASSERT_OK(Patches().FetchAppStateSkipValidation({}, std::string(kName)));
  EXPECT_EQ(StoredVersionRows(), 0);
}

// The first page announces more but leaves the version at 0, so the rebuild gives up after one
// fetch and the second page stays in the queue.
TEST_F(ChatPatchesTest, RebuildFailsWhenPagingStalls) {
  pages_ = {{.name = std::string(kName), .has_more_patches = true},
            {.name = std::string(kName), .has_more_patches = true}};
  const auto result = Patches().FetchAppStateSkipValidation({}, std::string(kName));
  ASSERT_FALSE(result);
  EXPECT_EQ(fetches_.size(), 1u);
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
