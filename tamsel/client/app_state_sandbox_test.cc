// The app state between the client and the account's phone, through the sandbox: the key share
// starts the sync of all five collections, the phone's changes arrive as events, and the phone
// checks every patch the client uploads.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sql/connection.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/client/linked_account.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

using appstate::AppStateSync;
using appstate::BuildArchive;
using appstate::BuildMuteAbs;
using appstate::BuildPin;
using test::Eventually;
using test::Must;

constexpr std::string_view kLow = appstate::kPatchNameRegularLow;
constexpr std::string_view kHigh = appstate::kPatchNameRegularHigh;

JID Chat(int number) {
  return JID{.user = fmt::format("4915550{:04}", number), .server = std::string(kUserServer)};
}

// Whether another thread holds `mutex` now.
bool Held(std::mutex& mutex) {
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
}

class PhoneAppStateTest : public ::testing::Test {
 protected:
  static Context Patient() { return client_test::LinkedAccount::Patient(); }
  sandbox::PhoneAppState& phone() { return account_.phone().app_state(); }
  AppStateSync& sync() { return account_.client().app_state(); }

  // Shares the key and waits until all five collections have been synchronised.
  void ShareKey() {
    ASSERT_OK(phone().ShareKey(Patient(), account_.session(), account_.kDevice));
    ASSERT_TRUE(Eventually([&] { return Count<events::AppStateSyncComplete>() == 5; }))
        << Count<events::AppStateSyncComplete>() << " collections synchronised";
  }

  // As ShareKey, with a setting in both chat collections first: a collection that the client has
  // only seen empty is still unsynchronised, and its next sync is a full one without events.
  void SeedAndShareKey() {
    ASSERT_OK(phone().Change(BuildPin(Chat(99), true)));
    ASSERT_OK(phone().Change(BuildMuteAbs(Chat(99), true, std::nullopt)));
    ShareKey();
  }

  // The events of the changes since the first sync: a full sync reports the chats' settings as
  // they stand, which these tests do not count.
  template <typename Kind>
  std::vector<Kind> Events() {
    std::vector<Kind> changes = account_.Events<Kind>();
    if constexpr (requires(const Kind& event) { event.from_full_sync; }) {
      std::erase_if(changes, [](const Kind& event) { return event.from_full_sync; });
    }
    return changes;
  }
  template <typename Kind>
  int Count() {
    return static_cast<int>(Events<Kind>().size());
  }

  // Flips a bit of the stored hash of the low regular collection; returns what was stored.
  AppStateVersion DamageStoredHash() {
    const AppStateVersion stored =
        Must(account_.device().AppState()->GetAppStateVersion({}, std::string(kLow)));
    ByteArray<128> damaged = stored.hash;
    damaged[5] ^= 1;
    Must(account_.device().AppState()->PutAppStateVersion({}, std::string(kLow), stored.version,
                                                          damaged));
    return stored;
  }

  std::uint64_t StoredVersion(std::string_view name) {
    return Must(account_.device().AppState()->GetAppStateVersion({}, std::string(name))).version;
  }
  LocalChatSettings Settings(const JID& chat) {
    return Must(account_.device().ChatSettings()->GetChatSettings({}, chat));
  }

  std::optional<bool> PhonePinned(const JID& chat) {
    const auto value = phone().Value(kLow, {"pin_v1", chat.String()});
    if (!value) return std::nullopt;
    return value->pinaction().pinned();
  }

  // The client's fetches of `name` seen by the sandbox, as their "collection" elements.
  std::vector<Node> Fetches(std::string_view name) {
    std::vector<Node> fetches;
    for (const Node& node : account_.session().Received()) {
      if (node.tag != "iq" || AttrGetter(node).OptionalString("xmlns") != "w:sync:app:state") {
        continue;
      }
      const Node& collection = node.GetChildByTag({"sync", "collection"});
      if (AttrGetter(collection).OptionalString("name") == name &&
          !collection.GetOptionalChildByTag({"patch"}).second) {
        fetches.push_back(collection);
      }
    }
    return fetches;
  }

  client_test::LinkedAccount account_;
};

// The key share syncs all five collections: a snapshot and the patches after it in pages, and
// the settings they hold are stored without an event per change.
TEST_F(PhoneAppStateTest, TheKeyShareSyncsEveryCollectionInPages) {
  phone().set_page_size(2);
  for (int chat = 1; chat <= 3; ++chat) ASSERT_OK(phone().Change(BuildPin(Chat(chat), true)));
  ASSERT_OK(phone().Compact(kLow));
  ASSERT_OK(phone().Change(BuildPin(Chat(2), false)));
  for (int chat = 4; chat <= 7; ++chat) ASSERT_OK(phone().Change(BuildPin(Chat(chat), true)));
  ASSERT_OK(phone().Change(BuildMuteAbs(Chat(1), true, std::nullopt)));

  ShareKey();
  for (const std::string_view name : appstate::kAllPatchNames) {
    EXPECT_EQ(StoredVersion(name), phone().version(name)) << name;
  }
  EXPECT_EQ(StoredVersion(kLow), 8u);
  const std::vector<Node> fetches = Fetches(kLow);
  ASSERT_EQ(fetches.size(), 3u) << "the snapshot with two patches, then two pages";
  EXPECT_EQ(AttrGetter(fetches[0]).OptionalString("return_snapshot"), "true");
  EXPECT_EQ(AttrGetter(fetches[1]).OptionalString("version"), "5");
  EXPECT_EQ(AttrGetter(fetches[2]).OptionalString("version"), "7");

  EXPECT_TRUE(Settings(Chat(1)).pinned);
  EXPECT_FALSE(Settings(Chat(2)).pinned);
  EXPECT_TRUE(Settings(Chat(7)).pinned);
  EXPECT_EQ(Settings(Chat(1)).muted_until, MutedForever());
  EXPECT_EQ(Count<events::Pin>(), 0) << "a full sync reports no single change";
  const std::vector<events::Pin> reported = account_.Events<events::Pin>();
  ASSERT_FALSE(reported.empty()) << "a full sync reports the chats' settings";
  EXPECT_TRUE(reported.back().from_full_sync);
}

// What the user changes on the phone reaches the client's handlers once the phone announces it.
TEST_F(PhoneAppStateTest, ChangesOnThePhoneArriveAsEvents) {
  SeedAndShareKey();
  ASSERT_OK(phone().Change(BuildPin(Chat(1), true)));
  ASSERT_OK(phone().Change(BuildArchive(Chat(2), true, Time(), std::nullopt)));
  ASSERT_OK(phone().Change(BuildMuteAbs(Chat(3), true, 1'900'000'000'000)));
  ASSERT_TRUE(phone().Announce(account_.session(), kLow));
  ASSERT_TRUE(phone().Announce(account_.session(), kHigh));

  ASSERT_TRUE(Eventually([&] { return Count<events::Pin>() == 2 && Count<events::Mute>() == 1; }));
  const std::vector<events::Pin> pins = Events<events::Pin>();
  EXPECT_EQ(pins[0].jid, Chat(1));
  ASSERT_TRUE(pins[0].action);
  EXPECT_TRUE(pins[0].action->pinned());
  EXPECT_FALSE(pins[0].from_full_sync);
  EXPECT_EQ(pins[1].jid, Chat(2)) << "archiving also unpins";
  EXPECT_FALSE(pins[1].action->pinned());
  ASSERT_EQ(Count<events::Archive>(), 1);
  EXPECT_EQ(Events<events::Archive>()[0].jid, Chat(2));
  EXPECT_EQ(Events<events::Mute>()[0].action->muteendtimestamp(), 1'900'000'000'000);
  EXPECT_TRUE(Settings(Chat(1)).pinned);
  EXPECT_EQ(Count<events::AppStateSyncError>(), 0);
}

// The phone moved to a key the client has never seen, from its third new patch on: the client
// keeps the two it can read, asks its own devices once for the key, and the phone's answer lets
// it read the rest. Every change arrives once.
TEST_F(PhoneAppStateTest, AMissingKeyIsAskedForOnceAndThePhonesAnswerCompletesTheSync) {
  SeedAndShareKey();
  for (int chat = 1; chat <= 2; ++chat) ASSERT_OK(phone().Change(BuildPin(Chat(chat), true)));
  const Bytes rotated = phone().RotateKey();
  for (int chat = 3; chat <= 5; ++chat) ASSERT_OK(phone().Change(BuildPin(Chat(chat), true)));
  ASSERT_TRUE(phone().Announce(account_.session(), kLow));

  ASSERT_TRUE(Eventually([&] { return StoredVersion(kLow) == phone().version(kLow); }))
      << "stopped at version " << StoredVersion(kLow);
  ASSERT_TRUE(Eventually([&] { return Count<events::Pin>() == 5; }));
  EXPECT_EQ(phone().key_requests(), 1);
  EXPECT_TRUE(Must(account_.device().AppStateKeys()->GetAppStateSyncKey({}, rotated)));
  std::vector<JID> pinned;
  for (const events::Pin& pin : Events<events::Pin>()) pinned.push_back(pin.jid);
  EXPECT_EQ(pinned, (std::vector<JID>{Chat(1), Chat(2), Chat(3), Chat(4), Chat(5)}));
  EXPECT_EQ(Count<events::AppStateSyncError>(), 0) << "a missing key is routine";

  // The client's patches now go out under the newer key, which the phone verifies.
  ASSERT_OK(sync().SendAppState(Patient(), BuildPin(Chat(6), true)));
  EXPECT_EQ(PhonePinned(Chat(6)), true);
  EXPECT_EQ(PhonePinned(Chat(1)), true) << "under the older key";
}

// The phone takes the client's patches only when their MACs and LTHash check out on its own
// state; a conflict is resolved with one resend on the patches it carries.
TEST_F(PhoneAppStateTest, ThePhoneVerifiesWhatTheClientSends) {
  SeedAndShareKey();
  ASSERT_OK(sync().SendAppState(Patient(), BuildPin(Chat(1), true)));
  ASSERT_OK(sync().SendAppState(Patient(), BuildArchive(Chat(2), true, Time(), std::nullopt)));
  ASSERT_OK(sync().SendAppState(Patient(), BuildMuteAbs(Chat(3), true, std::nullopt)));
  ASSERT_OK(sync().SendAppState(
      Patient(), appstate::BuildMarkChatAsRead(Chat(3), true, Time(), std::nullopt)));
  EXPECT_EQ(phone().accepted_uploads(), 4);
  EXPECT_EQ(PhonePinned(Chat(1)), true);
  EXPECT_EQ(PhonePinned(Chat(2)), false);
  EXPECT_TRUE(phone().Value(kLow, {"archive", Chat(2).String()})->archivechataction().archived());
  EXPECT_EQ(phone().Value(kHigh, {"mute", Chat(3).String()})->muteaction().muteendtimestamp(), -1);
  EXPECT_TRUE(
      phone().Value(kLow, {"markChatAsRead", Chat(3).String()})->markchatasreadaction().read());
  // The client's own patches come back through the refetch, as from another device.
  EXPECT_TRUE(Eventually([&] { return Count<events::Pin>() == 2; }));

  // Another change on the phone got there first: one refusal, then the change again on top.
  ASSERT_OK(phone().Change(BuildPin(Chat(4), true)));
  ASSERT_OK(sync().SendAppState(Patient(), BuildPin(Chat(5), true)));
  EXPECT_EQ(phone().refused_uploads(), 1);
  EXPECT_EQ(phone().accepted_uploads(), 5);
  EXPECT_EQ(PhonePinned(Chat(5)), true);
  EXPECT_EQ(StoredVersion(kLow), phone().version(kLow));

  // Two refusals in a row end the send with the second.
  phone().RefuseNextUploads(2);
  const Result<void> refused = sync().SendAppState(Patient(), BuildPin(Chat(6), true));
  EXPECT_TRUE(test::FailsWith(refused, appstate::kErrAppStateConflict)) << test::ErrorText(refused);
  EXPECT_EQ(phone().refused_uploads(), 3);
  EXPECT_EQ(PhonePinned(Chat(6)), std::nullopt);
}

// A client whose stored hash went wrong sends patches that prove the wrong state: the phone
// refuses them naming the LTHash and keeps its own.
TEST_F(PhoneAppStateTest, APatchOnADamagedHashIsRefused) {
  SeedAndShareKey();
  ASSERT_OK(sync().SendAppState(Patient(), BuildPin(Chat(1), true)));
  const AppStateVersion stored = DamageStoredHash();

  const Result<void> sent = sync().SendAppState(Patient(), BuildPin(Chat(1), false));
  EXPECT_TRUE(test::FailsWith(sent, kErrAppStateUpdate)) << test::ErrorText(sent);
  EXPECT_NE(test::ErrorText(sent).find("LTHash"), std::string::npos) << test::ErrorText(sent);
  EXPECT_EQ(phone().last_refusal(), "mismatching LTHash");
  EXPECT_EQ(PhonePinned(Chat(1)), true);
  EXPECT_EQ(phone().version(kLow), stored.version);
}

// A patch that does not fit the stored state fails the run and is reported at once: on the task
// that met it, before the run returns, to handlers that may synchronise again. This one answers
// with a full sync, which rebuilds the collection from the phone's snapshot.
TEST_F(PhoneAppStateTest, AFailedPatchIsReportedAtOnceToAHandlerThatMaySyncAgain) {
  SeedAndShareKey();
  DamageStoredHash();
  ASSERT_OK(phone().Change(BuildPin(Chat(2), true)));

  struct Report {
    std::string name;
    bool full_sync;
    bool on_the_callers_task;
    bool before_the_run_returned;
  };
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> returned = false;
  std::mutex mutex;
  std::vector<Report> reports;           // guarded by mutex
  std::optional<Result<void>> resynced;  // guarded by mutex
  const std::uint32_t handler = account_.client().core().AddEventHandler([&](const Event& event) {
    const auto* failed = std::get_if<events::AppStateSyncError>(&event);
    if (failed == nullptr) return;
    {
      const std::lock_guard lock(mutex);
      reports.push_back(
          {failed->name, failed->full_sync, std::this_thread::get_id() == caller, !returned});
      if (resynced) return;
    }
    Result<void> again = sync().FetchAppState(Patient(), failed->name, true, false);
    const std::lock_guard lock(mutex);
    resynced = std::move(again);
  });
  EXPECT_FALSE(sync().FetchAppState(Patient(), std::string(kLow), false, false));
  returned = true;
  account_.client().core().RemoveEventHandler(handler);

  const std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, kLow);
  EXPECT_FALSE(reports[0].full_sync);
  EXPECT_TRUE(reports[0].on_the_callers_task);
  EXPECT_TRUE(reports[0].before_the_run_returned);
  ASSERT_TRUE(resynced);
  ASSERT_OK(*resynced);
  EXPECT_EQ(StoredVersion(kLow), phone().version(kLow));
  EXPECT_TRUE(Settings(Chat(2)).pinned);
  // The rebuilt state is the phone's: a patch built on it is taken.
  ASSERT_OK(sync().SendAppState(Patient(), BuildPin(Chat(3), true)));
  EXPECT_EQ(PhonePinned(Chat(3)), true);
}

// A refused patch's conflict is resolved without waiting for a synchronisation run, which holds
// its lock across its queries: only the refetch after an accepted patch waits for one.
TEST_F(PhoneAppStateTest, AConflictIsResolvedWhileARunHoldsTheSyncLock) {
  SeedAndShareKey();
  ASSERT_OK(phone().Change(BuildPin(Chat(4), true)));  // from another device, first
  phone().RefuseNextUploads(2);

  std::unique_lock run(sync().sync_mutex());
  auto sending = std::async(
      std::launch::async, [&] { return sync().SendAppState(Patient(), BuildPin(Chat(5), true)); });
  const bool returned = sending.wait_for(test::kPatience) == std::future_status::ready;
  run.unlock();
  ASSERT_TRUE(returned) << "the conflict waited for the sync lock";
  const Result<void> sent = sending.get();
  EXPECT_TRUE(test::FailsWith(sent, appstate::kErrAppStateConflict)) << test::ErrorText(sent);
  EXPECT_EQ(phone().refused_uploads(), 2);
  EXPECT_EQ(StoredVersion(kLow), phone().version(kLow)) << "the refusal's patches are stored";
  EXPECT_TRUE(Eventually([&] { return Count<events::Pin>() == 1; }));
  EXPECT_EQ(Events<events::Pin>()[0].jid, Chat(4));
}

// A full sync asked for while a sent patch's conflict is being decoded waits for that decode as a
// whole. The conflict stores its patches one transaction at a time; a reset of the collection
// between two of them would leave the conflict's version stored with only its own patches' MACs,
// on which the phone's next change of an older setting fails its hash. The database is held
// while the conflict stores its first patch, so that the full sync starts in the middle of it.
TEST_F(PhoneAppStateTest, AFullSyncWaitsForAConflictBeingDecoded) {
  SeedAndShareKey();  // with Chat(99) pinned: a setting stored before the conflict
  ASSERT_OK(phone().Change(BuildPin(Chat(1), true)));
  // A second patch long enough to decode that a writer waiting beside it gets in first.
  appstate::PatchInfo many = BuildPin(Chat(100), true);
  for (int number = 101; number < 300; ++number) {
    many.mutations.push_back(BuildPin(Chat(number), true).mutations.at(0));
  }
  ASSERT_OK(phone().Change(many));

  const auto writer = Must(sql::Connection::Open({}, {.path = account_.database_path()}));
  ASSERT_OK(writer->Exec({}, "BEGIN IMMEDIATE"));
  auto sending = std::async(
      std::launch::async, [&] { return sync().SendAppState(Patient(), BuildPin(Chat(2), true)); });
  ASSERT_TRUE(Eventually([&] { return Held(sync().decode_mutex()); }))
      << "the conflict is not being decoded";
  auto full_sync = std::async(std::launch::async, [&] {
    return sync().FetchAppState(Patient(), std::string(kLow), true, false);
  });
  ASSERT_TRUE(Eventually([&] { return Held(sync().sync_mutex()); }));
  ASSERT_OK(writer->Exec({}, "ROLLBACK"));

  // The resend may meet the collection reset and be refused; the state is what must hold.
  const Result<void> sent = sending.get();
  ASSERT_OK(full_sync.get());
  EXPECT_EQ(phone().refused_uploads(), sent ? 1 : 2) << test::ErrorText(sent);
  ASSERT_OK(sync().FetchAppState(Patient(), std::string(kLow), false, false));
  ASSERT_EQ(StoredVersion(kLow), phone().version(kLow));

  ASSERT_OK(phone().Change(BuildPin(Chat(99), false)));
  ASSERT_OK(sync().FetchAppState(Patient(), std::string(kLow), false, false));
  EXPECT_EQ(StoredVersion(kLow), phone().version(kLow));
  EXPECT_FALSE(Settings(Chat(99)).pinned);
  EXPECT_TRUE(Events<events::AppStateSyncError>().empty());
}

}  // namespace
}  // namespace ostrel::tamsel
