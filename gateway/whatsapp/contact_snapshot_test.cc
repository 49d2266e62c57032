/*
 * Runs ContactSnapshots against repositories that record their calls in memory, with contacts,
 * groups, number resolution and pictures supplied by the fixture. A test fills the fixture's
 * fields, runs the projection or a stream, joins the background tasks and then compares what was
 * recorded. Time is simulated: sleeping only advances a counter, so the pacing costs no real time.
 * The last test drives the Pacer alone, with a clock and a sleep of its own.
 */
#include "gateway/whatsapp/contact_snapshot.h"

#include <gtest/gtest.h>

#include "tamsel/types/service.h"
#include "testing/support/assertions.h"

namespace ostrel::gateway::whatsapp {
namespace {

using tamsel::JID;

// With the default device 0 this is a plain user address; a test passes another device to show
// that the device part is dropped.
JID User(std::string user, std::string_view server = tamsel::kUserServer,
         std::uint16_t device = 0) {
  return JID{.user = std::move(user), .device = device, .server = std::string(server)};
}

// Records what the projection writes; the operations it never uses fail.
class RecordingRemotes final : public RemoteProjectionRepository {
 public:
  Result<void> UpsertContactSnapshot(const Context&,
                                     const std::vector<projections::Remote>& remotes) override {
    const std::lock_guard lock(mutex);
    // Rows are appended, not replaced, so a second upsert of the same remotes would show up in the
    // size.
    upserted.insert(upserted.end(), remotes.begin(), remotes.end());
    return {};
  }
  Result<void> BulkUpdateMemberships(
      const Context&, const std::string&,
      const std::map<std::string, std::vector<MembershipRow>>& groups) override {
    const std::lock_guard lock(mutex);
    memberships = groups;
    return {};
  }
  Result<void> ApplyHistoricalMessages(const Context&,
                                       const std::vector<projections::Message>& messages) override {
    const std::lock_guard lock(mutex);
    applied += messages.size();
    return {};
  }
  Result<void> BackfillLastMessagePreview(const Context&, const std::string&) override {
    return {};
  }
  Result<void> UpdateAvatar(const Context&, const std::string&, const std::string& remote_id,
                            const std::string& url) override {
    const std::lock_guard lock(mutex);
    avatars[remote_id] = url;
    return {};
  }

  Result<void> AddMember(const Context&, const std::string&, const std::string&,
                         const MembershipRow&) override {
    return Unused();
  }
  Result<void> ApplyLatestMessage(const Context&, const projections::Message&) override {
    return Unused();
  }
  Result<std::optional<projections::Remote>> Find(const Context&, const std::string&,
                                                  const std::string&) override {
    return Unused();
  }
  Result<std::map<std::string, projections::Remote>> FindAllByChannel(const Context&,
                                                                      const std::string&) override {
    return Unused();
  }
  Result<bool> InsertIfNew(const Context&, const projections::Remote&) override { return Unused(); }
  Result<std::vector<projections::Remote>> List(const Context&, const std::string&,
                                                const ListOptions&) override {
    return Unused();
  }
  Result<void> RecomputePreviewIfLatest(const Context&, const std::string&, const std::string&,
                                        const std::string&) override {
    return Unused();
  }
  Result<void> RemoveMember(const Context&, const std::string&, const std::string&,
                            const std::string&) override {
    return Unused();
  }
  Result<void> ResetUnreadCount(const Context&, const std::string&, const std::string&) override {
    return Unused();
  }
  Result<void> Save(const Context&, const projections::Remote&) override { return Unused(); }
  Result<void> UpdateMembership(const Context&, const std::string&, const std::string&,
                                const std::vector<MembershipRow>&) override {
    return Unused();
  }
  Result<void> UpsertAll(const Context&, const std::vector<projections::Remote>&) override {
    return Unused();
  }

  // The avatar writes come from a background task, hence the lock. The tests read the fields
  // without it, which is sound only after Join has returned.
  std::mutex mutex;
  std::vector<projections::Remote> upserted;
  // Empty until BulkUpdateMemberships is called, which lets a test tell "not called" from "called
  // with no groups".
  std::optional<std::map<std::string, std::vector<MembershipRow>>> memberships;
  std::size_t applied = 0;
  std::map<std::string, std::string> avatars;

 private:
  // A std::unexpected converts to a Result of any value type, so one helper serves every override.
  static std::unexpected<Error> Unused() { return Fail("not used by the projection"); }
};

// Answers the LID query with a list the test sets and records the rewrite map it is given. Nothing
// is locked, because the projection calls it on the test's own thread.
class RecordingMessages final : public MessageProjectionRepository {
 public:
  Result<std::vector<std::string>> FindDistinctLIDRemoteIDs(const Context&,
                                                            const std::string&) override {
    return lids;
  }
  Result<std::vector<projections::Message>> RewriteRemoteIDs(
      const Context&, const std::string&,
      const std::map<std::string, std::string>& old_to_new) override {
    rewrites = old_to_new;
    // One blank message per rewritten address, so the number of messages applied to the remotes
    // equals the number of rewrites.
    return std::vector<projections::Message>(old_to_new.size());
  }

  Result<std::optional<projections::Message>> Find(const Context&, const std::string&) override {
    return Unused();
  }
  Result<std::optional<projections::Message>> FindByPlatformID(const Context&, const std::string&,
                                                               const std::string&) override {
    return Unused();
  }
  Result<bool> InsertIfNew(const Context&, const projections::Message&) override {
    return Unused();
  }
  Result<bool> MarkAnnounced(const Context&, const std::string&, const std::string&) override {
    return Unused();
  }
  Result<std::vector<projections::Message>> ListByRemote(const Context&, const std::string&,
                                                         const std::string&,
                                                         const CursorOptions&) override {
    return Unused();
  }
  Result<void> Save(const Context&, const projections::Message&) override { return Unused(); }
  Result<void> UpdateDelivered(const Context&, const std::string&, Time) override {
    return Unused();
  }
  Result<void> UpdateSeen(const Context&, const std::string&, Time) override { return Unused(); }
  Result<int> UpsertAllIfNew(const Context&, const std::vector<projections::Message>&) override {
    return Unused();
  }

  std::vector<std::string> lids;
  // Stays empty when the projection finds nothing to rewrite and so makes no call.
  std::optional<std::map<std::string, std::string>> rewrites;

 private:
  static std::unexpected<Error> Unused() { return Fail("not used by the projection"); }
};

// Keeps the events in the order saved, whichever of the two methods stores them.
class RecordingEvents final : public DomainEventRepository {
 public:
  Result<void> Save(const Context&, const DomainEventPtr& event) override {
    saved.push_back(event);
    return {};
  }
  Result<void> SaveAll(const Context&, const std::vector<DomainEventPtr>& events) override {
    saved.insert(saved.end(), events.begin(), events.end());
    return {};
  }
  std::vector<DomainEventPtr> saved;
};

class ContactSnapshotTest : public ::testing::Test {
 protected:
  // LIDs "9xx" resolve to the phone number "49xx"; "800" resolves to nothing.
  ContactSources Sources() {
    return {.contacts = [this](const Context&) -> Result<std::map<JID, tamsel::ContactInfo>> {
              // The lambdas read the fixture's fields when called, so a test may fill contacts_
              // and groups_ after building the object, as long as it does so before starting the
              // projection or a stream.
              return contacts_;
            },
            .groups = [this](const Context& ctx) -> Result<std::vector<JoinedGroup>> {
              // The hook runs before the groups are returned, which lets a test cancel the context
              // in the middle of a snapshot, with the listing itself still succeeding.
              if (on_groups_) on_groups_(ctx);
              return groups_;
            },
            .resolve_pn =
                [](const Context&, const JID& jid) {
                  if (jid.server != tamsel::kLidServer) return jid;
                  // "911" on the LID server becomes "4911" on the phone-number server, while "800"
                  // and "801" fall through to the empty address. Addresses on other servers come
                  // back unchanged, as the resolver's contract asks.
                  if (jid.user.starts_with("9")) return User("4" + jid.user);
                  return JID{};
                },
            .profile_picture =
                [this](const Context&, const std::string& remote_id) {
                  // Lookups run on the producer's thread. Each one is recorded before the answer
                  // is chosen, so lookups_ also counts the remotes without a picture.
                  const std::lock_guard lock(lookups_mutex_);
                  lookups_.push_back(remote_id);
                  // The test's users start with "4915" and have a picture; its group ids start
                  // with "1203" and have none.
                  return remote_id.starts_with("4915") ? "https://pictures.test/" + remote_id
                                                       : std::string();
                }};
  }

  // Builds the object on the simulated clock. Sleeping moves now_ forward by the time asked for,
  // so five lookups take their turns at 0, 25, 50, 75 and 100 ms without any real delay.
  std::unique_ptr<ContactSnapshots> Snapshots() {
    return std::make_unique<ContactSnapshots>(
        Uuid(), "owner-1", Sources(),
        ContactSinks{.remotes = &remotes_, .messages = &messages_, .domain_events = &events_},
        Logger(), SystemClock(), [this] { return now_; },
        [this](const Context&, Duration wait) -> Result<void> {
          const std::lock_guard lock(lookups_mutex_);
          now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
          return {};
        });
  }

  std::map<JID, tamsel::ContactInfo> contacts_;
  std::vector<JoinedGroup> groups_;
  std::function<void(const Context&)> on_groups_;
  RecordingRemotes remotes_;
  RecordingMessages messages_;
  RecordingEvents events_;
  std::mutex lookups_mutex_;
  std::vector<std::string> lookups_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ContactSnapshotTest, ProjectionListsNamedContactsAndGroupsAndTheirMembers) {
  // Three of the five contacts become rows. The fourth has no name and the last is on the LID
  // server. The second shows the push name winning over the first name, and the third loses its
  // device number.
  contacts_ = {
      {User("4915500000001"), {.business_name = "Bakery"}},
      {User("4915500000002"), {.first_name = "Ann", .push_name = "annie"}},
      {User("4915500000003", tamsel::kUserServer, 4), {.full_name = "On a device"}},
      {User("4915500000004"), {}},
      {User("977", tamsel::kLidServer), {.push_name = "hidden"}},
  };
  // Team's first member resolves to 4911 and is an admin through the super-admin flag alone, the
  // second resolves to nothing and is dropped, and the third already has a phone number. The
  // unnamed group is skipped. Ghosts keeps its row but has no member left.
  groups_ = {
      {.jid = User("120363000000000001", tamsel::kGroupServer),
       .name = "Team",
       .members = {{.jid = User("911", tamsel::kLidServer, 2), .is_super_admin = true},
                   {.jid = User("800", tamsel::kLidServer)},
                   {.jid = User("4915500000002")}}},
      {.jid = User("120363000000000002", tamsel::kGroupServer), .name = ""},
      {.jid = User("120363000000000003", tamsel::kGroupServer),
       .name = "Ghosts",
       .members = {{.jid = User("801", tamsel::kLidServer)}}},
  };
  auto snapshots = Snapshots();
  snapshots->ProjectContactSnapshot({});
  // The avatars are written by background tasks after the projection has returned; without the
  // join, the checks below would race with them.
  snapshots->Join();

  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (const auto& row : remotes_.upserted) rows[row.remote_id] = {row.type, row.name};
  EXPECT_EQ(rows, (std::map<std::string, std::pair<std::string, std::string>>{
                      {"4915500000001@s.whatsapp.net", {"USER", "Bakery"}},
                      {"4915500000002@s.whatsapp.net", {"USER", "annie"}},
                      {"4915500000003@s.whatsapp.net", {"USER", "On a device"}},
                      {"120363000000000001@g.us", {"GROUP", "Team"}},
                      {"120363000000000003@g.us", {"GROUP", "Ghosts"}},
                  }));
  ASSERT_TRUE(remotes_.memberships);
  // Only Team is in the map: Ghosts, with no resolved member, must not appear even with an empty
  // list.
  ASSERT_EQ(remotes_.memberships->size(), 1u);
  const auto& team = remotes_.memberships->at("120363000000000001@g.us");
  ASSERT_EQ(team.size(), 2u);
  EXPECT_EQ(team[0].member_id, "4911@s.whatsapp.net");
  EXPECT_TRUE(team[0].is_admin);
  EXPECT_EQ(team[1].member_id, "4915500000002@s.whatsapp.net");
  EXPECT_FALSE(team[1].is_admin);

  ASSERT_EQ(events_.saved.size(), 1u);
  EXPECT_EQ(events_.saved[0]->GetEventName(), "channel.remotes_synced");
  const auto json = events_.saved[0]->ToJson();
  ASSERT_OK(json);
  // Three users and two groups make five.
  EXPECT_NE(json->find(R"("total":5,"inserted":5)"), std::string::npos) << *json;

  // Every remote is looked up; only those with a picture get one.
  EXPECT_EQ(lookups_.size(), 5u);
  // The two groups were looked up too, but their empty URLs are not written.
  EXPECT_EQ(remotes_.avatars.size(), 3u);
  EXPECT_EQ(remotes_.avatars.at("4915500000001@s.whatsapp.net"),
            "https://pictures.test/4915500000001@s.whatsapp.net");
}

// The channel disconnected and connected again between the projection and its avatars: the
// avatars are fetched under the stop context of the new connection, not the ended one.
TEST_F(ContactSnapshotTest, AvatarsFollowTheChannelsCurrentStopContext) {
  contacts_ = {{User("4915500000001"), {.business_name = "Bakery"}}};
  // Both scopes are declared before the snapshots object, so they are destroyed after it and its
  // tasks.
  CancelScope first_connection;
  CancelScope second_connection;
  auto snapshots = Snapshots();
  snapshots->ProjectContactSnapshot(first_connection.context(), [&] {
    // The callback runs at the start of the hydration task, once the projection is done.
    // Cancelling the first context here means that any lookup still using it would fail in the
    // pacer, leaving both counts below at zero.
    first_connection.Cancel();
    return second_connection.context();
  });
  snapshots->Join();
  EXPECT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(remotes_.avatars.size(), 1u);
}

TEST_F(ContactSnapshotTest, SnapshotCutShortLeavesMembershipsAlone) {
  groups_ = {{.jid = User("120363000000000001", tamsel::kGroupServer),
              .name = "Team",
              .members = {{.jid = User("4915500000002")}}}};
  CancelScope scope;
  // The cancellation falls between the group listing and the first group, so the listing succeeds
  // but the projection's check refuses Team. The snapshot then counts as incomplete, although Team
  // has a member that would otherwise be written.
  on_groups_ = [&](const Context&) { scope.Cancel(); };
  auto snapshots = Snapshots();
  snapshots->ProjectContactSnapshot(scope.context());
  snapshots->Join();
  EXPECT_FALSE(remotes_.memberships);
  // No id was collected before the cut, so the hydration has nothing to look up.
  EXPECT_TRUE(lookups_.empty());
}

// This snapshot is complete, unlike one cut short: the memberships stay untouched because the only
// group has no resolvable member, which leaves no entry to write.
TEST_F(ContactSnapshotTest, NoGroupWithMembersLeavesMembershipsAlone) {
  groups_ = {{.jid = User("120363000000000003", tamsel::kGroupServer),
              .name = "Ghosts",
              .members = {{.jid = User("801", tamsel::kLidServer)}}}};
  auto snapshots = Snapshots();
  snapshots->ProjectContactSnapshot({});
  snapshots->Join();
  EXPECT_EQ(remotes_.upserted.size(), 1u);
  EXPECT_FALSE(remotes_.memberships);
}

TEST_F(ContactSnapshotTest, OnlyLIDsWithAKnownPhoneNumberAreRewritten) {
  struct Case {
    std::vector<std::string> lids;
    std::optional<std::map<std::string, std::string>> rewrites;
  };
  const std::vector<Case> cases = {
      {{"911@lid", "800@lid", "4915500000002@s.whatsapp.net", "912"},
       std::map<std::string, std::string>{{"911@lid", "4911@s.whatsapp.net"}}},
      {{"800@lid"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(::testing::PrintToString(test_case.lids));
    messages_.lids = test_case.lids;
    // The recorders belong to the fixture and outlive each case, so a result left by the first
    // case would otherwise leak into the next.
    messages_.rewrites.reset();
    remotes_.applied = 0;
    auto snapshots = Snapshots();
    snapshots->ProjectContactSnapshot({});
    snapshots->Join();
    EXPECT_EQ(messages_.rewrites, test_case.rewrites);
    // The fake returns one message per rewrite, so the first case applies one and the others none.
    EXPECT_EQ(remotes_.applied, test_case.rewrites ? test_case.rewrites->size() : 0u);
  }
}

TEST_F(ContactSnapshotTest, WithoutARemoteRepositoryNothingIsWritten) {
  // Built directly, as the fixture's helper always supplies a remotes repository. The real clock
  // and sleep do no harm here, since the projection stops before any lookup.
  ContactSnapshots snapshots(Uuid(), "owner-1", Sources(),
                             ContactSinks{.messages = &messages_, .domain_events = &events_},
                             Logger());
  contacts_ = {{User("4915500000001"), {.push_name = "Ann"}}};
  snapshots.ProjectContactSnapshot({});
  snapshots.Join();
  // The event is missing although its repository is present: without somewhere to write rows the
  // projection returns at once, and reports no sync that did not happen.
  EXPECT_TRUE(events_.saved.empty());
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(ContactSnapshotTest, StreamsCloseWhenTheyEnd) {
  contacts_ = {{User("4915500000001"), {.push_name = "Ann"}}};
  groups_ = {{.jid = User("120363000000000001", tamsel::kGroupServer), .name = "Team"}};
  auto snapshots = Snapshots();
  // The loop below ends only because the producer closes the stream after the last entry; a
  // missing close would hang the test here. Users come before groups, and a named group without
  // members is still listed.
  const Stream<ContactSnapshot> stream = snapshots->StreamContactSnapshot({});
  std::vector<std::string> seen;
  while (auto snapshot = stream->Pop({})) seen.push_back(snapshot->remote_id);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"4915500000001@s.whatsapp.net", "120363000000000001@g.us"}));

  // The group has no picture but still gets its own update with an empty URL, so the answers line
  // up with the ids asked for.
  const Stream<AvatarUpdate> avatars =
      snapshots->HydrateAvatars({}, {"4915500000001@s.whatsapp.net", "120363000000000001@g.us"});
  std::vector<std::string> urls;
  while (auto update = avatars->Pop({})) urls.push_back(update->avatar_url);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://pictures.test/4915500000001@s.whatsapp.net", ""}));

  // A reader that stops early leaves the producer to end with the context, not to hang.
  CancelScope scope;
  // There are two entries to send and the queue holds one. With nobody reading, the producer would
  // block on the second push and the join below would not return, were it not for the
  // cancellation.
  const Stream<ContactSnapshot> abandoned = snapshots->StreamContactSnapshot(scope.context());
  scope.Cancel();
  snapshots->Join();
}

TEST_F(ContactSnapshotTest, PacerSpacesTurnsAcrossCallersAndGivesBackACancelledOne) {
  std::vector<Duration> waits;
  std::chrono::steady_clock::time_point now{};
  bool fail_sleep = false;
  // The sleep records the wait but leaves the clock alone, so the calls below all happen at the
  // same instant and the waits grow with the queue.
  Pacer pacer(
      std::chrono::milliseconds(25), [&] { return now; },
      [&](const Context&, Duration wait) -> Result<void> {
        waits.push_back(wait);
        if (fail_sleep) return Fail(kErrCanceled);
        return {};
      });
  // The turns fall at 0, 25 and 50 ms. The first needs no sleep, so only two waits are recorded,
  // and the next free turn is at 75 ms.
  for (int turn = 0; turn < 3; ++turn) ASSERT_OK(pacer.Wait({}));
  EXPECT_EQ(waits,
            (std::vector<Duration>{std::chrono::milliseconds(25), std::chrono::milliseconds(50)}));
  fail_sleep = true;
  // This call takes the turn at 75 ms, which moves the next one to 100, then fails in its sleep
  // and puts it back to 75.
  EXPECT_FALSE(pacer.Wait({}));
  fail_sleep = false;
  now += std::chrono::milliseconds(75);  // the three turns' time has passed
  waits.clear();
  // At 75 ms the returned turn is due at once. Had the failed call kept it, this one would have
  // had to wait 25 ms for the turn at 100.
  ASSERT_OK(pacer.Wait({}));
  EXPECT_TRUE(waits.empty());

  CancelScope ended;
  ended.Cancel();
  // A context that has already ended fails before any turn is reserved, without reaching the
  // sleep.
  EXPECT_FALSE(pacer.Wait(ended.context()));
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
