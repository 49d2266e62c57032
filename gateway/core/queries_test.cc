/*
 * Checks the query set against a real SQLite file that NewSqliteStore creates and migrates in a
 * temporary directory. The fixture gives each test its own store, so rows never leak between
 * tests. Rows that need exact columns go in as raw SQL through the pool, and the queries under
 * test then read or change them.
 */
#include "gateway/core/queries.h"

#include <gtest/gtest.h>

#include "gateway/core/store.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using test::Must;

class QueriesTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: the directory must exist before the store opens in
  // it, and q_ refers into the store. Destruction runs backwards, so the store closes before its
  // directory goes.
  QueriesTest() : store_(Must(NewSqliteStore({}, dir_.path()))), q_(store_->queries()) {}

  // The id doubles as the name (?1), and created_at as updated_at (?5).
  void AddChannel(const std::string& id, const std::string& owner, const std::string& status,
                  std::int64_t created_at, const std::string& owner_remote_id = "me@s") {
    Must(store_->DB().Exec({},
                           "INSERT INTO gateway_channels (id, owner_id, platform, name, "
                           "owner_remote_id, credentials, status, created_at, updated_at) "
                           "VALUES (?1, ?2, 'WHATSAPP', ?1, ?3, '{}', ?4, ?5, ?5)",
                           id, owner, owner_remote_id, status, created_at));
  }

  test::TempDir dir_;
  std::unique_ptr<SqliteStore> store_;
  const Queries& q_;
};

TEST_F(QueriesTest, EveryDaemonStatementFitsTheSchema) {
  ASSERT_OK_AND_ASSIGN(sql::Lease lease, store_->DB().Acquire({}));
  // Preparing compiles a statement against the migrated tables without running it, so a misspelt
  // table or column fails here, under the statement's name.
  for (const NamedStatement& statement : DaemonStatements()) {
    EXPECT_OK(lease->Prepare({}, statement.sql)) << statement.name;
  }
  // Adding or removing a daemon statement means changing this number too.
  EXPECT_EQ(DaemonStatements().size(), 54u);
}

TEST_F(QueriesTest, ChannelLookupsFilterAndOrderAsPromised) {
  // Owner "o" gets four channels, one of them DELETED, and "p" gets one; the rising created_at
  // values make every expected order unambiguous.
  AddChannel("old", "o", "CONNECTED", 1);
  AddChannel("new", "o", "CONNECTING", 2);
  AddChannel("gone", "o", "DELETED", 3);
  AddChannel("unpaired", "o", "CONNECTED", 4, "");
  AddChannel("other", "p", "CONNECTED", 5);

  ASSERT_OK_AND_ASSIGN(auto active, q_.ListActiveGatewayChannels({}, {"CONNECTED", "CONNECTING"}));
  std::vector<std::string> ids;
  ids.reserve(active.size());
  for (const auto& channel : active) ids.push_back(channel.id);
  // "unpaired" is CONNECTED but has an empty owner_remote_id, which keeps it out. The rest come
  // oldest first, across owners.
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "new", "other"}));

  ASSERT_OK_AND_ASSIGN(auto newest,
                       q_.GetGatewayChannelByOwnerPlatform({}, {"o", "WHATSAPP", "DELETED"}));
  // This lookup does not ask for an owner_remote_id: of the times 1, 2 and 4 left without the
  // DELETED row, 4 wins.
  EXPECT_EQ(newest->id, "unpaired");
  EXPECT_EQ(*q_.CountGatewayChannelsByOwner({}, {"o", "DELETED"}), 3);
  // Newest first the owner's list is unpaired, new, old; skipping one and taking one gives "new".
  ASSERT_OK_AND_ASSIGN(auto page, q_.ListGatewayChannelsByOwner({}, {"o", "DELETED", 1, 1}));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, "new");
  // A page past the end is an empty list, not an error.
  EXPECT_TRUE(q_.ListGatewayChannelsByOwner({}, {"o", "DELETED", 10, 5})->empty());
  EXPECT_FALSE(q_.GetGatewayChannel({}, "missing")->has_value());
  EXPECT_EQ((*q_.GetGatewayChannel({}, "old"))->owner_remote_id, "me@s");
}

TEST_F(QueriesTest, RemotesMembershipsEventsAndMessages) {
  const Context ctx;
  ASSERT_OK(store_->DB().Exec(ctx,
                              "INSERT INTO gateway_remotes (channel_id, remote_id, type, "
                              "platform, created_at, updated_at) "
                              "VALUES ('c', 'r', 'USER', 'WHATSAPP', 1, 1)"));
  // No gateway_channels row "c" exists, so the aggregate must still return the remote, with an
  // empty owner, instead of dropping it.
  ASSERT_OK_AND_ASSIGN(auto orphan, q_.GetGatewayRemoteAggregate(ctx, {"c", "r"}));
  EXPECT_EQ(orphan->owner_id, "");
  EXPECT_FALSE(q_.GetGatewayRemoteAggregate(ctx, {"c", "nobody"})->has_value());
  ASSERT_OK(q_.UpdateGatewayRemoteAvatar(ctx, {"https://a", 5, "c", "r"}));
  ASSERT_OK_AND_ASSIGN(auto remote, q_.GetGatewayRemote(ctx, {"c", "r"}));
  EXPECT_EQ(remote->avatar_url, "https://a");
  EXPECT_EQ(remote->name, "");
  EXPECT_EQ(remote->updated_at, 5);

  ASSERT_OK(q_.UpsertGatewayMembership(ctx, {"c", "g", "m", 0, 1}));
  // The same channel, group and member again: the second call must overwrite both values, not fail
  // or add a row.
  ASSERT_OK(q_.UpsertGatewayMembership(ctx, {"c", "g", "m", 1, 9}));
  ASSERT_OK_AND_ASSIGN(auto member,
                       (store_->DB().QueryRow<int, int>(
                           ctx, "SELECT is_admin, joined_at FROM gateway_remote_memberships")));
  EXPECT_EQ(*member, std::make_tuple(1, 9));

  const InsertEventParams event{"e", "n", "x", std::nullopt, "{}", "gateway", 1};
  ASSERT_OK(q_.InsertEvent(ctx, event));
  // A repeated event id succeeds but changes nothing, so the first name, "n", stays.
  ASSERT_OK(q_.InsertEvent(ctx, {"e", "changed", "x", "o", "{}", "gateway", 2}));
  EXPECT_EQ(**store_->DB().QueryRow<std::string>(ctx, "SELECT name FROM shared_events"), "n");

  // Covers a duplicate, an upper-case suffix and an address that is no LID; the four rows must
  // give two results.
  for (const auto& [id, remote_id] :
       {std::pair{"1", "a@lid"}, {"2", "a@lid"}, {"3", "b@LID"}, {"4", "c@s.whatsapp.net"}}) {
    ASSERT_OK(store_->DB().Exec(ctx,
                                "INSERT INTO gateway_messages (id, channel_id, remote_id, "
                                "platform_message_id, direction, platform, sender_remote_id, "
                                "content, occurred_at, observed_at) "
                                "VALUES (?1, 'c', ?2, ?1, 'SENT', 'WHATSAPP', 's', '{}', 1, 1)",
                                std::string(id), std::string(remote_id)));
  }
  ASSERT_OK_AND_ASSIGN(auto lids, q_.ListLIDRemoteIDs(ctx, "c"));
  // Sorted here so that the test does not depend on the order the query returns.
  std::ranges::sort(lids);
  EXPECT_EQ(lids, (std::vector<std::string>{"a@lid", "b@LID"}));
  EXPECT_EQ((*q_.GetGatewayMessageByPlatformID(ctx, {"c", "4"}))->remote_id, "c@s.whatsapp.net");
}

}  // namespace
}  // namespace ostrel::gateway
