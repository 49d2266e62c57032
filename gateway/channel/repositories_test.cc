/*
 * Runs the channel, message and chat repositories of the fixture's module against a SQLite store
 * and checks what their writes leave behind. Tests write through a repository, then read back
 * through it or with raw SQL through Count and Text, which also reach the event, outbox and
 * membership tables. The projection tests build plain rows with Msg and Chat; the aggregate tests
 * change entities and check that row and events agree. Times are small Unix seconds, so that their
 * order is easy to read.
 */
#include <gtest/gtest.h>

#include "gateway/channel/fixture_test.h"

namespace ostrel::gateway {
namespace {

// Must stay a well-formed UUID, because the aggregate tests parse it. None of the tests here saves
// a channel under it; the chats and messages are stored all the same.
constexpr std::string_view kChannel = "0b6e2a5c-1111-4000-8000-000000000000";

class RepositoryTest : public ChannelFixture {
 protected:
  // Each call draws a new id, so two calls with the same platform_id give two distinct messages
  // that claim the same platform message. The later tests for duplicates rest on this.
  projections::Message Msg(std::string platform_id, std::string remote = "r1",
                           std::int64_t at = 1) {
    return {.id = Uuid::Random().String(),
            .channel_id = std::string(kChannel),
            .remote_id = std::move(remote),
            .platform_message_id = std::move(platform_id),
            .direction = "RECEIVED",
            .platform = "WHATSAPP",
            .content = "{}",
            .occurred_at = Time::FromUnix(at)};
  }
  projections::Remote Chat(std::string remote, std::string name = "") {
    return {.channel_id = std::string(kChannel),
            .remote_id = std::move(remote),
            .type = "USER",
            .platform = "WHATSAPP",
            .name = std::move(name),
            .created_at = Time::FromUnix(1)};
  }

  // The cast is unchecked: it holds only while the module hands out the SQLite implementation.
  SqliteMessageProjectionRepository& messages() {
    return static_cast<SqliteMessageProjectionRepository&>(module_.message_projection_repo());
  }
  RemoteProjectionRepository& remotes() { return module_.remote_projection_repo(); }
};

// The same object is saved twice, so its creation event is offered again with the second save and
// must not become a second row.
TEST_F(RepositoryTest, AChannelSavedTwiceStoresItsEventsOnceAndCountsItsVersions) {
  ASSERT_OK_AND_ASSIGN(entities::Channel channel,
                       entities::NewChannel({.name = "n", .platform = "WHATSAPP"}));
  channel.credentials.clear();
  ASSERT_OK(module_.channel_repo().Save({}, channel));
  ASSERT_OK(module_.channel_repo().Save({}, channel));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events"), 1);
  // The two columns are read as one text: "{}" for the cleared credentials, then version 2 after
  // two saves.
  EXPECT_EQ(Text("SELECT credentials || version FROM gateway_channels"), "{}2");
  // The page comes back empty, yet the total beside it still counts the one channel.
  ASSERT_OK_AND_ASSIGN(const auto page, module_.channel_repo().FindAll({}, "", 0, 0));
  EXPECT_TRUE(page.first.empty());
  EXPECT_EQ(page.second, 1);
  // A row that a stray writer left with a broken id fails the reads that meet it.
  ASSERT_OK(store_->DB().Exec({}, "UPDATE gateway_channels SET id = 'broken'"));
  const auto broken = module_.channel_repo().Find({}, "broken");
  ASSERT_FALSE(broken);
  // rfind with position 0 is a prefix test; the wording after the prefix is left open.
  EXPECT_EQ(broken.error().text().rfind("sqlite channel repo: parse id \"broken\"", 0), 0u);
}

// A device is one channel's: recording it takes it from the row that had it, unless the recording
// channel has no row any more (deleted while its record waited).
TEST_F(RepositoryTest, ADeviceRecordedByAChannelWithoutARowTakesItFromNoOne) {
  ASSERT_OK_AND_ASSIGN(entities::Channel first,
                       entities::NewChannel({.name = "first", .platform = "WHATSAPP"}));
  ASSERT_OK_AND_ASSIGN(entities::Channel second,
                       entities::NewChannel({.name = "second", .platform = "WHATSAPP"}));
  ASSERT_OK(module_.channel_repo().Save({}, first));
  ASSERT_OK(module_.channel_repo().Save({}, second));
  const std::string device = "5511:3@s.whatsapp.net";
  ASSERT_OK(module_.channel_repo().SaveDevice({}, first.id.String(), device));
  // A random id has no channel row. The device must stay with the first channel instead of being
  // cleared there and stored nowhere.
  ASSERT_OK(module_.channel_repo().SaveDevice({}, Uuid::Random().String(), device));
  EXPECT_EQ(module_.channel_repo().FindDevices({}).value(), std::vector<std::string>{device});
  ASSERT_OK(module_.channel_repo().SaveDevice({}, second.id.String(), device));
  const auto found = module_.channel_repo().Find({}, first.id.String());
  ASSERT_TRUE(found && *found);
  // The second channel does have a row, so the device moves: the first row stays but its device
  // becomes empty, and the list below still holds it once.
  EXPECT_EQ((*found)->device_id, "");
  EXPECT_EQ(module_.channel_repo().FindDevices({}).value(), std::vector<std::string>{device});
}

TEST_F(RepositoryTest, AChannelAndItsEventsAreStoredTogetherOrNotAtAll) {
  ASSERT_OK_AND_ASSIGN(entities::Channel channel, entities::NewChannel({.name = "n"}));
  const auto refused = module_.channel_repo().Save({}, channel);  // no platform: the row is refused
  ASSERT_FALSE(refused);
  // Zero in both tables shows that the refused row took its event and its outbox entry with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_outbox"), 0);
}

TEST_F(RepositoryTest, TheFirstWriterOfAMessageKeepsItsRowAndReceiptsOnlyMoveForward) {
  // This message's id is the one that must survive. The second "P" has another id and is turned
  // away by its platform id.
  projections::Message first = Msg("P");
  ASSERT_OK_AND_ASSIGN(const bool inserted, messages().InsertIfNew({}, first));
  EXPECT_TRUE(inserted);
  projections::Message again = Msg("P");
  ASSERT_OK_AND_ASSIGN(const bool twice, messages().InsertIfNew({}, again));
  EXPECT_FALSE(twice);
  EXPECT_EQ(Text("SELECT id FROM gateway_messages"), first.id);

  std::vector<projections::Message> batch;
  // The batch holds 1001 new messages and one more "P", 1002 in all; only the new ones are counted
  // as inserted.
  batch.reserve(1002);
  for (int i = 0; i < 1001; ++i) batch.push_back(Msg("B" + std::to_string(i)));
  batch.push_back(Msg("P"));
  // The repeated "P" is no new row, but its receipt is still taken over: the stored row had none
  // and ends with 50.
  batch.back().delivered_at = Time::FromUnix(50);
  ASSERT_OK_AND_ASSIGN(const int count, messages().UpsertAllIfNew({}, batch));
  EXPECT_EQ(count, 1001);
  // Addressed by first.id, since the ids of the later "P" messages never reached the table.
  ASSERT_OK(messages().UpdateDelivered({}, first.id, Time::FromUnix(40)));  // earlier: kept
  ASSERT_OK_AND_ASSIGN(const auto stored,
                       messages().FindByPlatformID({}, std::string(kChannel), "P"));
  EXPECT_EQ(stored->delivered_at, Time::FromUnix(50));
  EXPECT_EQ(stored->version, 1);
}

// A history chunk comes in any order; each chat's preview ends on its latest message, the first
// of equals, and never moves back to an older one than it had.
TEST_F(RepositoryTest, HistoryMovesEachPreviewToItsLatestMessage) {
  ASSERT_OK(remotes().InsertIfNew({}, Chat("a")));
  ASSERT_OK(remotes().InsertIfNew({}, Chat("b")));
  // A2 and A3 tie at 9 and A2 wins by coming first. A4, at 2, stands last for this chat, so simply
  // taking the last message of the chunk would fail.
  const std::vector<projections::Message> first = {Msg("A1", "a", 5), Msg("A2", "a", 9),
                                                   Msg("A3", "a", 9), Msg("A4", "a", 2),
                                                   Msg("B1", "b", 3)};
  ASSERT_OK(remotes().ApplyHistoricalMessages({}, first));
  // B0 at 1 arrives in a later call than B1 at 3, so the stored preview has to be compared, not
  // just the messages of one call.
  const std::vector<projections::Message> older = {Msg("B0", "b", 1)};
  ASSERT_OK(remotes().ApplyHistoricalMessages({}, older));
  // first[1] is A2 and first[4] is B1.
  for (const auto& [chat, latest] : {std::pair{"a", &first[1]}, std::pair{"b", &first[4]}}) {
    ASSERT_OK_AND_ASSIGN(const auto remote, remotes().Find({}, std::string(kChannel), chat));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->last_message_id, latest->id) << chat;
    EXPECT_EQ(remote->last_message_at, latest->occurred_at) << chat;
  }
}

TEST_F(RepositoryTest, PagesAChatsMessagesAndMovesThemToAnotherAddress) {
  // The index is also the time in seconds, so P0 is the oldest and P59 the newest.
  for (int i = 0; i < 60; ++i)
    ASSERT_OK(messages().InsertIfNew({}, Msg("P" + std::to_string(i), "9@lid", i)));
  // A near miss: its address contains "@lid" but does not end with it. It must not show up in the
  // distinct LID addresses, nor move with "9@lid" below.
  ASSERT_OK(messages().InsertIfNew({}, Msg("Q", "9@lid.example", 1)));
  ASSERT_OK_AND_ASSIGN(const auto page,
                       messages().ListByRemote({}, std::string(kChannel), "9@lid", {.limit = 0}));
  // A limit of 0 falls back to 50, so 10 of the 60 messages are left out, the oldest ones.
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.front().platform_message_id, "P59");
  ASSERT_OK_AND_ASSIGN(const auto older, messages().ListByRemote({}, std::string(kChannel), "9@lid",
                                                                 {.before = Time::FromUnix(5)}));
  // The bound is strict: times 0 to 4 qualify and 5 itself does not.
  EXPECT_EQ(older.size(), 5u);
  ASSERT_OK_AND_ASSIGN(const auto lids,
                       messages().FindDistinctLIDRemoteIDs({}, std::string(kChannel)));
  EXPECT_EQ(lids, std::vector<std::string>{"9@lid"});

  // The second pair names an address without messages and adds nothing to the result.
  ASSERT_OK_AND_ASSIGN(const auto moved, messages().RewriteRemoteIDs(
                                             {}, std::string(kChannel),
                                             {{"9@lid", "9@s.whatsapp.net"}, {"none@lid", "x"}}));
  // Every moved message is returned, not just a page of 50, and each row already carries its new
  // address.
  EXPECT_EQ(moved.size(), 60u);
  EXPECT_EQ(moved.front().remote_id, "9@s.whatsapp.net");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_messages WHERE remote_id = '9@lid'"), 0);
}

TEST_F(RepositoryTest, ListsChatsByNameNewestFirstAndPagesByTheirLatestMessage) {
  // "a" gets no message below, so its latest time stays empty.
  ASSERT_OK(remotes().UpsertAll({}, {Chat("a", "Alice"), Chat("b", "BOB"), Chat("c", "bobby")}));
  ASSERT_OK(remotes().ApplyLatestMessage({}, Msg("1", "b", 10)));
  ASSERT_OK(remotes().ApplyLatestMessage({}, Msg("2", "c", 20)));
  ASSERT_OK_AND_ASSIGN(const auto found,
                       remotes().List({}, std::string(kChannel), {.search = "bob"}));
  // "bob" finds both "BOB" and "bobby". "c" comes first because its message at 20 is newer than
  // the one at 10.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].remote_id, "c");
  ASSERT_OK_AND_ASSIGN(const auto older,
                       remotes().List({}, std::string(kChannel), {.cursor = Time::FromUnix(20)}));
  // The cursor is exclusive: "c" at 20 is left out, which lets a caller pass the last time of one
  // page to get the next.
  ASSERT_EQ(older.size(), 1u);  // a chat that never had a message is on no page with a cursor
  EXPECT_EQ(older[0].remote_id, "b");
  // A search text is data, never part of the statement.
  ASSERT_OK_AND_ASSIGN(const auto odd,
                       remotes().List({}, std::string(kChannel), {.search = "' OR 1=1 --"}));
  EXPECT_TRUE(odd.empty());
}

TEST_F(RepositoryTest, AContactSnapshotRenamesAChatAndKeepsItsState) {
  projections::Remote chat = Chat("a", "Old");
  chat.avatar_url = "https://a";
  chat.pinned_at = Time::FromUnix(5);
  chat.unread_message_count = 3;
  // No row exists yet, so Save also inserts.
  ASSERT_OK(remotes().Save({}, chat));
  // "a" exists and takes only name and avatar, while "z" is new and is inserted whole.
  ASSERT_OK(remotes().UpsertContactSnapshot({}, {Chat("a", "New"), Chat("z", "Zed")}));
  ASSERT_OK_AND_ASSIGN(const auto row, remotes().Find({}, std::string(kChannel), "a"));
  EXPECT_EQ(row->name, "New");
  // An empty avatar in the snapshot overwrites the stored one; it does not mean "unknown, keep the
  // old".
  EXPECT_EQ(row->avatar_url, "");
  // The snapshot's chat had no pin and no unread messages, so these values show that its other
  // fields were ignored.
  EXPECT_EQ(row->pinned_at, Time::FromUnix(5));
  EXPECT_EQ(row->unread_message_count, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remotes"), 2);
}

TEST_F(RepositoryTest, MembershipSnapshotsReplaceTheChannelsMembers) {
  const std::string channel(kChannel);
  ASSERT_OK(remotes().AddMember({}, channel, "g1", {"m1", false, Time::FromUnix(1)}));
  ASSERT_OK(remotes().AddMember({}, channel, "g2", {"m2", false, Time::FromUnix(1)}));
  // An empty map must not be read as "no members anywhere": both rows stay.
  ASSERT_OK(remotes().BulkUpdateMemberships({}, channel, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remote_memberships"), 2);
  // The map names only g1, so m2 of g2 goes. m1 is listed twice and must end as one row.
  ASSERT_OK(remotes().BulkUpdateMemberships(
      {}, channel, {{"g1", {{"m1", false, Time::FromUnix(1)}, {"m1", true, Time::FromUnix(9)}}}}));
  // Reads as g1, m1, 1, 1000: the duplicate gives the admin flag, while the joining time stays at
  // the earlier second, stored as 1000 milliseconds.
  EXPECT_EQ(Text("SELECT group_id || member_id || is_admin || joined_at FROM "
                 "gateway_remote_memberships"),
            "g1m111000");
  // For a single group an empty list does clear the members, unlike the empty map above.
  ASSERT_OK(remotes().UpdateMembership({}, channel, "g1", {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gateway_remote_memberships"), 0);
}

// The aggregates' own repositories: what a change of state leaves in the row, its event stored
// beside it, and the row read back as the same aggregate.
TEST_F(RepositoryTest, ARemoteAggregateKeepsItsChatStateAndStoresItsEvents) {
  const Uuid channel = test::Must(Uuid::Parse(kChannel));
  RemoteRepository& repo = module_.remote_repo();
  // A chat without a row is a success holding an empty optional, not an error.
  ASSERT_OK_AND_ASSIGN(const auto missing, repo.Find({}, std::string(kChannel), "r1"));
  EXPECT_FALSE(missing);

  // Rebuilding an aggregate raises no event; the final count of 4 comes from Pin, Mute, Unpin and
  // Archive alone.
  entities::Remote remote = entities::ReconstructRemote({.id = Uuid::Random(),
                                                         .channel_id = channel,
                                                         .remote_id = "r1",
                                                         .remote_type = "USER",
                                                         .owner_id = std::string(kOwner),
                                                         .platform = "WHATSAPP",
                                                         .created_at = Time::FromUnix(1)});
  ASSERT_OK(remote.Pin(Time::FromUnix(50)));
  ASSERT_OK(remote.Mute(Time::FromUnix(900)));
  ASSERT_OK(repo.Save({}, remote));
  ASSERT_OK_AND_ASSIGN(std::optional<entities::Remote> found,
                       repo.Find({}, std::string(kChannel), "r1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PinnedAt(), Time::FromUnix(50));
  EXPECT_EQ(found->MuteExpiration(), Time::FromUnix(900));
  EXPECT_FALSE(found->Archived());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name IN "
                  "('channel.remote_pinned', 'channel.remote_muted')"),
            2);

  // The changes are made on the aggregate read back, so saving it must add only its two new
  // events, not the earlier ones again.
  ASSERT_OK(found->Unpin());
  ASSERT_OK(found->Archive());
  ASSERT_OK(repo.Save({}, *found));
  ASSERT_OK_AND_ASSIGN(found, repo.Find({}, std::string(kChannel), "r1"));
  EXPECT_FALSE(found->PinnedAt());
  EXPECT_TRUE(found->Archived());
  // Two saves, two versions: the second updated the same row.
  EXPECT_EQ(Count("SELECT version FROM gateway_remotes WHERE remote_id = 'r1'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events"), 4);
}

TEST_F(RepositoryTest, AMessageAggregateKeepsItsEditAndDeletion) {
  MessageRepository& repo = module_.message_repo();
  const Uuid id = Uuid::Random();
  entities::Message message =
      entities::ReconstructMessage({.id = id,
                                    .channel_id = test::Must(Uuid::Parse(kChannel)),
                                    .remote_id = "r1",
                                    .platform_message_id = "3EB0",
                                    .direction = "SENT",
                                    .content = R"({"text":"first"})",
                                    .owner_id = std::string(kOwner),
                                    .occurred_at = Time::FromUnix(10),
                                    .platform = "WHATSAPP",
                                    .message_type = "TEXT"});
  // Edited before the first save, so the row is inserted with the second text already in it, and
  // the edit event is stored beside it.
  ASSERT_OK(message.Edit(R"({"text":"second"})", Time::FromUnix(20)));
  ASSERT_OK(repo.Save({}, message));
  ASSERT_OK_AND_ASSIGN(std::optional<entities::Message> found, repo.Find({}, id.String()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Content(), R"({"text":"second"})");
  EXPECT_EQ(found->EditedAt(), Time::FromUnix(20));
  EXPECT_EQ(found->PlatformMessageID(), "3EB0");

  // Deletion is a mark with a time: the row can still be found afterwards.
  ASSERT_OK(found->SoftDelete(Time::FromUnix(30)));
  ASSERT_OK(repo.Save({}, *found));
  ASSERT_OK_AND_ASSIGN(found, repo.Find({}, id.String()));
  EXPECT_EQ(found->DeletedAt(), Time::FromUnix(30));
  EXPECT_FALSE(found->Edit("{}", Time::FromUnix(40)));  // a deleted message stays as it was
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name IN "
                  "('channel.message_edited', 'channel.message_deleted')"),
            2);
  ASSERT_OK_AND_ASSIGN(const auto missing, repo.Find({}, Uuid::Random().String()));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ostrel::gateway
