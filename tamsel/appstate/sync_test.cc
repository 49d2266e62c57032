#include "tamsel/appstate/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/compress.h"
#include "tamsel/appstate/recovery.h"
#include "tamsel/appstate/test_account.h"
#include "tamsel/binary/attrs.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel::appstate {
namespace {

using namespace test;  // NOLINT: the account and its records
using ostrel::test::Eventually;

constexpr std::string_view kName = "regular_low";

// The server and the phone in one: it keeps one collection as the phone's chain of patches, pages
// it out two at a time, and takes an uploaded patch only when the phone's own decoder verifies it
// on top of the latest version; an upload built on an older one is refused as a conflict that
// carries the missing patches.
class FakeServer {
 public:
  FakeServer() { phone_.AddKey(kKeyA); }

  // A change made on the phone.
  void Change(const PatchInfo& change, ByteView key_id = kKeyA) {
    phone_.AddKey(key_id);
    auto patch = Decode<WAServerSync::SyncdPatch>(
                     Must(phone_.processor().EncodePatch({}, key_id, state_, change)))
                     .value();
    if (!Append(std::move(patch))) throw std::runtime_error("the phone refused its own change");
  }

  Result<Node> Answer(const Context&, const InfoQuery& query) {
    const std::lock_guard lock(mutex_);
    const Node& request = std::get<std::vector<Node>>(query.content).at(0);
    const Node& collection = request.GetChildByTag({"collection"});
    queries.push_back(collection);
    AttrUtility attrs = AttrGetter(collection);
    const std::uint64_t from = std::stoull("0" + attrs.OptionalString("version"));
    const auto [upload, uploading] = collection.GetOptionalChildByTag({"patch"});
    // The other collections stay empty.
    if (attrs.String("name") != kName) {
      return Reply(MakeNode("collection", {{"name", attrs.String("name")}}));
    }
    if (!uploading) return Reply(Page(from, attrs.String("name"), {}));
    if (refuse_uploads > 0 || from != state_.version) {
      --refuse_uploads;
      return Reply(Page(from, attrs.String("name"), {{"type", "error"}},
                        MakeNode("error", {{"code", "409"}, {"text", "conflict"}})));
    }
    auto patch = Decode<WAServerSync::SyncdPatch>(*upload->BytesContent()).value();
    if (!Append(std::move(patch))) {
      return Reply(Page(from, attrs.String("name"), {{"type", "error"}},
                        MakeNode("error", {{"code", "400"}, {"text", "bad-request"}})));
    }
    return Reply(MakeNode("collection", {{"name", std::string(kName)}}));
  }

  // A change that another device encrypted and MACed on its own, as it is; a removal names the
  // value MAC of what it removes.
  void ChangeRecord(WAServerSync::SyncdMutation mutation, const std::vector<Bytes>& removed = {}) {
    WAServerSync::SyncdPatch patch;
    *patch.add_mutations() = std::move(mutation);
    HashState sealed = state_;
    Seal(patch, kName, kKeyA, sealed, removed);
    if (!Append(std::move(patch))) throw std::runtime_error("the phone refused its own change");
  }

  std::uint64_t version() const { return state_.version; }
  std::size_t page_size = 2;
  bool stall = false;  // announces more patches but sends none
  int refuse_uploads = 0;
  std::vector<Node> queries;

 private:
  bool Append(WAServerSync::SyncdPatch patch) {
    patch.mutable_version()->set_version(state_.version + 1);
    PatchList list{.name = std::string(kName), .patches = {patch}};
    const DecodedPatches decoded = phone_.processor().DecodePatches({}, list, state_, true);
    if (decoded.error) return false;
    state_ = decoded.state;
    patches_.push_back(std::move(patch));
    return true;
  }

  Node Page(std::uint64_t from, std::string name, AttrMap extra = {},
            std::optional<Node> error = {}) {
    std::vector<Node> children;
    if (error) children.push_back(*error);
    std::vector<Node> page;
    for (std::uint64_t version = from;
         version < patches_.size() && page.size() < page_size && !stall; ++version) {
      page.push_back(MakeNode("patch", {}, ToBytes(Must(Encode(patches_[version])))));
    }
    const bool more = stall || from + page.size() < patches_.size();
    children.push_back(MakeNode("patches", {}, std::move(page)));
    extra.emplace("name", std::move(name));
    if (more) extra.emplace("has_more_patches", "true");
    return MakeNode("collection", std::move(extra), std::move(children));
  }

  static Node Reply(Node collection) {
    return MakeNode(
        "iq", {{"type", "result"}},
        std::vector<Node>{MakeNode("sync", {}, std::vector<Node>{std::move(collection)})});
  }

  std::mutex mutex_;
  TestAccount phone_{"200"};
  HashState state_;
  std::vector<WAServerSync::SyncdPatch> patches_;
};

class SyncTest : public ::testing::Test {
 protected:
  explicit SyncTest(AppStateSyncOptions options = {}) : sync_(MakeSync(options)) {
    account_.AddKey(kKeyA);
  }

  std::unique_ptr<AppStateSync> MakeSync(AppStateSyncOptions options) {
    AppStateSync::Services services{
        .send_iq = [this](const Context& ctx,
                          InfoQuery query) { return server_.Answer(ctx, query); },
        .dispatch =
            [this](const AppStateEvent& event) {
              const auto* pin = std::get_if<events::Pin>(&event);
              while (hold_pins_ && pin != nullptr && pin->action->pinned()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              const std::lock_guard lock(mutex_);
              events_.push_back(event);
              return false;
            },
        .download = nullptr,
        .send_peer_message = [this](const Context&,
                                    const WAWebProtobufsE2E::Message& message) -> Result<void> {
          const std::lock_guard lock(mutex_);
          key_requests_.push_back(message);
          return {};
        }};
    return std::make_unique<AppStateSync>(Device(), logs_.logger(), std::move(services), options);
  }

  std::shared_ptr<tamsel::Device> Device() { return account_device_; }

  std::vector<AppStateEvent> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  template <typename Event>
  std::vector<Event> EventsOf() {
    std::vector<Event> found;
    for (const auto& event : Events()) {
      if (auto* typed = std::get_if<Event>(&event)) found.push_back(*typed);
    }
    return found;
  }
  bool Pinned(int chat) {
    return Must(account_device_->ChatSettings()->GetChatSettings({}, Chat(chat))).pinned;
  }

  ostrel::test::LogCapture logs_;
  FakeServer server_;
  TestAccount account_;
  std::shared_ptr<tamsel::Device> account_device_ = account_.device();
  // While set, the handler of an event that pins a chat takes its time.
  std::atomic<bool> hold_pins_ = false;
  std::mutex mutex_;
  std::vector<AppStateEvent> events_;                     // guarded by mutex_
  std::vector<WAWebProtobufsE2E::Message> key_requests_;  // guarded by mutex_
  std::unique_ptr<AppStateSync> sync_;
};

// A full sync reports the chats' settings, which a new device must show, and its end; no single
// change else.
TEST_F(SyncTest, FullSyncPagesAndReportsTheChatsSettingsAndItsEnd) {
  for (int chat = 1; chat <= 4; ++chat) server_.Change(BuildPin(Chat(chat), true));
  server_.Change(BuildPin(Chat(2), false));
  server_.Change(BuildMarkChatAsRead(Chat(1), true, {}, std::nullopt));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, true));
  const auto events = Events();
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::pair<std::string, bool>> reported;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& pin = std::get<events::Pin>(events[i]);
    EXPECT_TRUE(pin.from_full_sync);
    reported.emplace_back(pin.jid.user, pin.action->pinned());
  }
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, bool>>{{Chat(1).user, true},
                                                                 {Chat(2).user, true},
                                                                 {Chat(3).user, true},
                                                                 {Chat(4).user, true},
                                                                 {Chat(2).user, false}}));
  const auto& complete = std::get<events::AppStateSyncComplete>(events[5]);
  EXPECT_EQ(complete.version, 6u);
  EXPECT_FALSE(complete.recovery);
  EXPECT_TRUE(Pinned(1) && Pinned(4) && !Pinned(2));
  ASSERT_EQ(server_.queries.size(), 3u);
  EXPECT_EQ(AttrGetter(server_.queries[0]).OptionalString("return_snapshot"), "true");
  EXPECT_EQ(AttrGetter(server_.queries[1]).OptionalString("return_snapshot"), "false");
  EXPECT_EQ(AttrGetter(server_.queries[1]).OptionalString("version"), "2");

  // Synchronised already: only-if-not-synced asks nothing; a change on the phone comes as events.
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, true));
  EXPECT_EQ(server_.queries.size(), 3u);
  server_.Change(BuildPin(Chat(1), false));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  const auto pins = EventsOf<events::Pin>();
  ASSERT_EQ(pins.size(), 6u);
  EXPECT_EQ(pins[5].jid, Chat(1));
  EXPECT_FALSE(pins[5].from_full_sync);
  EXPECT_FALSE(pins[5].action->pinned());
  EXPECT_EQ(EventsOf<events::AppState>().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::AppState>(Events()[6]));
  EXPECT_FALSE(Pinned(1));
  EXPECT_FALSE(logs_.Contains("Received app state mutation")) << "only when asked for";
}

TEST_F(SyncTest, OwnChangesAreVerifiedByThePhoneAndComeBackAsEvents) {
  server_.Change(BuildPin(Chat(1), true));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  ASSERT_OK(sync_->SendAppState({}, BuildArchive(Chat(2), true, {}, std::nullopt)));
  EXPECT_EQ(server_.version(), 2u);
  EXPECT_TRUE(Eventually([&] { return EventsOf<events::Archive>().size() == 1; }));
  // The first sync, a full one, reported its pin too.
  EXPECT_TRUE(Eventually([&] { return EventsOf<events::Pin>().size() == 2; }))
      << EventsOf<events::Pin>().size();
  EXPECT_TRUE(EventsOf<events::Pin>()[0].from_full_sync);
  EXPECT_EQ(AttrGetter(server_.queries[1]).OptionalString("version"), "1");

  // A patch from the phone came first: one conflict, one resend on the newer version.
  server_.Change(BuildPin(Chat(3), true));
  const std::size_t before = server_.queries.size();
  ASSERT_OK(sync_->SendAppState({}, BuildPin(Chat(4), true)));
  EXPECT_EQ(server_.version(), 4u);
  EXPECT_EQ(server_.queries.size(), before + 3);  // refused send, resend, refetch
  EXPECT_TRUE(Eventually([&] { return Pinned(3) && Pinned(4); }));

  // A second refusal ends the send, as a conflict.
  server_.refuse_uploads = 2;
  const auto refused = sync_->SendAppState({}, BuildPin(Chat(5), true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrAppStateConflict));
  EXPECT_TRUE(refused.error().Is(kErrAppStateUpdate));
  EXPECT_TRUE(refused.error().text().contains("409")) << refused.error().text();
}

// The events of one send reach the handlers before those of the next, however slow the handlers
// are: else a chat pinned and unpinned at once would be left pinned.
TEST_F(SyncTest, EventsOfSuccessiveSendsArriveInTheirOrder) {
  server_.Change(BuildPin(Chat(1), true));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  hold_pins_ = true;
  ASSERT_OK(sync_->SendAppState({}, BuildPin(Chat(2), true)));
  ASSERT_OK(sync_->SendAppState({}, BuildPin(Chat(2), false)));
  // Time for the later events to overtake, were they free to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hold_pins_ = false;
  // After the pin of the first sync, a full one.
  ASSERT_TRUE(Eventually([&] { return EventsOf<events::Pin>().size() == 3; }));
  EXPECT_TRUE(EventsOf<events::Pin>()[1].action->pinned());
  EXPECT_FALSE(EventsOf<events::Pin>()[2].action->pinned());
}

TEST_F(SyncTest, StalledPagingFails) {
  server_.Change(BuildPin(Chat(1), true));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  server_.stall = true;
  const auto run = sync_->FetchAppState({}, std::string(kName), false, false);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().text().contains("without going past v1")) << run.error().text();
}

class EmittingSyncTest : public SyncTest {
 protected:
  EmittingSyncTest() : SyncTest({.emit_events_on_full_sync = true}) {}
};

TEST_F(EmittingSyncTest, MissingKeyAsksOnceAndLosesNoChange) {
  for (int chat = 1; chat <= 5; ++chat) {
    server_.Change(BuildPin(Chat(chat), true), chat == 3 ? kKeyB : kKeyA);
  }
  const auto first = sync_->FetchAppState({}, std::string(kName), false, false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrKeyNotFound)) << first.error().text();
  EXPECT_EQ(EventsOf<events::Pin>().size(), 2u);
  EXPECT_TRUE(EventsOf<events::AppStateSyncError>().empty());
  EXPECT_TRUE(Eventually([&] {
    const std::lock_guard lock(mutex_);
    return key_requests_.size() == 1;
  }));
  // Met again within a day, the key is not asked for again.
  EXPECT_FALSE(sync_->FetchAppState({}, std::string(kName), false, false));
  {
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(key_requests_.size(), 1u);
    const auto& request = key_requests_[0].protocolmessage().appstatesynckeyrequest();
    ASSERT_EQ(request.keyids_size(), 1);
    EXPECT_EQ(ToBytes(request.keyids(0).keyid()), kKeyB);
  }
  EXPECT_TRUE(sync_->KeyRequestedAt(kKeyB));
  EXPECT_FALSE(sync_->KeyRequestedAt(kKeyA));

  // The key that answers the request makes the share fetch every collection, this one too.
  account_.AddKey(kKeyB);
  sync_->HandleKeyShare({kKeyB});
  ASSERT_TRUE(Eventually([&] { return EventsOf<events::AppStateSyncComplete>().size() == 4; }));
  ASSERT_TRUE(Eventually([&] { return EventsOf<events::Pin>().size() == 5; }));
  std::vector<JID> pinned;
  for (const auto& pin : EventsOf<events::Pin>()) pinned.push_back(pin.jid);
  EXPECT_EQ(pinned, (std::vector<JID>{Chat(1), Chat(2), Chat(3), Chat(4), Chat(5)}));

  // An unasked share fetches only what was never synchronised: the four empty ones, not this.
  server_.Change(BuildPin(Chat(6), true));
  const std::size_t queries = server_.queries.size();
  sync_->HandleKeyShare({kKeyA});
  ASSERT_TRUE(Eventually([&] { return EventsOf<events::AppStateSyncComplete>().size() == 8; }));
  sync_.reset();  // joins the share's task, which fetches this collection last if at all
  EXPECT_EQ(server_.queries.size(), queries + 4);
  EXPECT_EQ(EventsOf<events::Pin>().size(), 5u);
}

class DebugLoggingSyncTest : public SyncTest {
 protected:
  DebugLoggingSyncTest() : SyncTest({.debug_logs = true}) {}
};

TEST_F(DebugLoggingSyncTest, EveryMutationIsLoggedWithoutItsValue) {
  WAWebProtobufSyncAction::SyncActionValue sticker;
  sticker.mutable_stickeraction()->set_mediakey("the sticker's media key");
  const auto set = MakeMutation(kKeyA, kOperationSet, R"(["sticker","S1"])", sticker);
  server_.ChangeRecord(set);
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  const auto removal = MakeMutation(kKeyA, kOperationRemove, R"(["sticker","S1"])", sticker);
  server_.ChangeRecord(removal, {ToBytes(Must(ValueMACOf(set)))});
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));

  const std::string logged = logs_.Text();
  for (const auto& [mutation, operation, patch] :
       {std::tuple(set, "SET", 1), std::tuple(removal, "REMOVE", 2)}) {
    EXPECT_TRUE(logged.contains(fmt::format(
        "Received app state mutation patch_name={} patch_version={} operation={} version=5 "
        "index=[\"sticker\", \"S1\"] index_mac={} value_mac={}\n",
        kName, patch, operation, Hex(mutation.record().index().blob()),
        Hex(Must(ValueMACOf(mutation))))))
        << logged;
  }
  EXPECT_FALSE(logged.contains("media key")) << logged;
  EXPECT_FALSE(logged.contains(Hex("the sticker's media key"))) << logged;
}

TEST_F(SyncTest, MutationKindsBecomeTheirEvents) {
  const auto change = [&](std::vector<std::string> index, auto set) {
    MutationInfo info{.index = std::move(index), .version = 1};
    set(info.value);
    server_.Change(PatchInfo{.type = std::string(kName), .mutations = {std::move(info)}});
  };
  server_.Change(BuildPin(Chat(9), true));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));
  MutationInfo mute = BuildMuteAbs(Chat(1), true, std::nullopt).mutations.at(0);
  server_.Change(PatchInfo{.type = std::string(kName), .mutations = {mute}});
  change({"star", Chat(2).String(), "ID1", "1", "0"}, [](auto& v) { v.mutable_staraction(); });
  change({"star", Chat(2).String(), "ID2", "1"}, [](auto& v) { v.mutable_staraction(); });
  change({"label_message", "7", Chat(2).String(), "ID3", "0"}, [](auto&) {});
  change({"deleteChat", Chat(3).String(), "1"}, [](auto&) {});
  change({}, [](auto&) {});
  WAWebProtobufSyncAction::SyncActionValue untimed;
  untimed.mutable_archivechataction()->set_archived(true);
  server_.ChangeRecord(MakeMutation(kKeyA, kOperationSet,
                                    fmt::format(R"(["archive","{}"])", Chat(4).String()), untimed));
  ASSERT_OK(sync_->FetchAppState({}, std::string(kName), false, false));

  EXPECT_EQ(Must(Device()->ChatSettings()->GetChatSettings({}, Chat(1))).muted_until,
            MutedForever());
  ASSERT_EQ(EventsOf<events::Mute>().size(), 1u);
  const auto stars = EventsOf<events::Star>();
  ASSERT_EQ(stars.size(), 1u);  // the one of four elements is too short
  EXPECT_TRUE(stars[0].sender_jid.IsEmpty());
  EXPECT_TRUE(stars[0].is_from_me);
  EXPECT_EQ(stars[0].message_id, "ID1");
  EXPECT_TRUE(EventsOf<events::LabelAssociationMessage>().empty());
  const auto deletions = EventsOf<events::DeleteChat>();
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_TRUE(deletions[0].delete_media);
  EXPECT_FALSE(deletions[0].timestamp.IsZero());
  // An action without a time is reported without one.
  const auto archives = EventsOf<events::Archive>();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].timestamp.IsZero());
  EXPECT_EQ(EventsOf<events::AppState>().size(), 7u);
}

TEST_F(SyncTest, RecoveryReplacesOlderStateOnly) {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery;
  recovery.mutable_version()->set_version(4);
  recovery.set_collectionname(std::string(kName));
  recovery.set_collectionlthash(std::string(128, '\0'));
  auto* record = recovery.add_mutationrecords();
  record->mutable_value()->set_index(fmt::format(R"(["pin_v1","{}"])", Chat(1).String()));
  record->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
  record->set_keyid(ToString(kKeyA));
  record->set_mac(std::string(32, 'm'));
  WAWebProtobufsE2E::
      PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse
          response;
  response.set_collectionsnapshot(ToString(Deflate(Must(Encode(recovery)), Compression::kGzip)));
  response.set_iscompressed(true);

  EXPECT_TRUE(sync_->HandleAppStateRecovery({}, "req", {&response}));
  // The recovered state replaces the chats' settings, which are reported, and ends.
  const auto seen = Events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::get<events::Pin>(seen[0]).action->pinned());
  const auto& complete = std::get<events::AppStateSyncComplete>(seen[1]);
  EXPECT_TRUE(complete.recovery);
  EXPECT_EQ(complete.version, 4u);
  EXPECT_TRUE(Pinned(1));
  EXPECT_EQ(Must(Device()->AppState()->GetAppStateVersion({}, std::string(kName))).version, 4u);

  // Not newer than what is stored: nothing changes, nothing is reported.
  EXPECT_TRUE(sync_->HandleAppStateRecovery({}, "req", {&response}));
  EXPECT_TRUE(sync_->HandleAppStateRecovery({}, "req", {nullptr}));
  EXPECT_EQ(Events().size(), 2u);
}

}  // namespace
}  // namespace ostrel::tamsel::appstate
