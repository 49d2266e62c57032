#include <gtest/gtest.h>

#include "base/context.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

class SignalStateTest : public StoreTest {
 protected:
  std::vector<std::string> Addresses(std::string_view table, std::string_view column) {
    return Must(
        pool_->Query<std::string>({}, fmt::format("SELECT {} FROM {} ORDER BY 1", column, table)));
  }
};

TEST_F(SignalStateTest, IdentitiesAreTrustedOnFirstUse) {
  const ByteArray<32> a{1}, b{2};
  EXPECT_TRUE(Must(store_.IsTrustedIdentity({}, "123:5", a)));
  ASSERT_OK(store_.PutIdentity({}, "123:5", a));
  EXPECT_TRUE(Must(store_.IsTrustedIdentity({}, "123:5", a)));
  EXPECT_FALSE(Must(store_.IsTrustedIdentity({}, "123:5", b)));
  ASSERT_OK(store_.PutIdentity({}, "123:5", b));
  EXPECT_TRUE(Must(store_.IsTrustedIdentity({}, "123:5", b)));
}

// Names come from outside: wildcards in them match only themselves, and a user's devices are
// those whose address starts with exactly the name and ":".
TEST_F(SignalStateTest, DeletingAUsersDevicesMatchesTheExactName) {
  const ByteArray<32> key{1};
  for (const char* address : {"123_1:5", "12301:5", "123_1:7", "123_10:1", "%:1", "4:1"}) {
    ASSERT_OK(store_.PutIdentity({}, address, key));
    ASSERT_OK(store_.PutSession({}, address, "s"));
  }
  ASSERT_OK(store_.DeleteAllIdentities({}, "%"));
  ASSERT_OK(store_.DeleteAllSessions({}, "_"));
  ASSERT_OK(store_.DeleteAllIdentities({}, "123_1"));
  ASSERT_OK(store_.DeleteAllSessions({}, "123_1"));
  // "%" is a name like any other, with its one device; no address starts with "_:".
  EXPECT_EQ(Addresses("tamsel_identity_keys", "their_id"),
            (std::vector<std::string>{"12301:5", "123_10:1", "4:1"}));
  EXPECT_EQ(Addresses("tamsel_sessions", "their_id"),
            (std::vector<std::string>{"%:1", "12301:5", "123_10:1", "4:1"}));
  ASSERT_OK(store_.DeleteIdentity({}, "4:1"));
  ASSERT_OK(store_.DeleteSession({}, "4:1"));
  EXPECT_EQ(Count("tamsel_identity_keys"), 2);
  EXPECT_EQ(Count("tamsel_sessions"), 3);
}

TEST_F(SignalStateTest, ManySessionsAtOnce) {
  ASSERT_OK(store_.PutSession({}, "b:1", "stored"));
  const auto some = Must(store_.GetManySessions({}, {"a:1", "b:1", "c:1"}));
  ASSERT_EQ(some.size(), 3u);
  EXPECT_FALSE(some.at("a:1"));
  EXPECT_EQ(AsText(*some.at("b:1")), "stored");
  EXPECT_TRUE(Must(store_.GetManySessions({}, {})).empty());

  // Far more than one statement may have parameters.
  std::map<std::string, Bytes> many;
  std::vector<std::string> addresses;
  for (int i = 0; i < 40'000; ++i) {
    addresses.push_back(fmt::format("user{}:1", i));
    if (i % 2 == 0) many[addresses.back()] = Bytes{static_cast<std::uint8_t>(i)};
  }
  ASSERT_OK(store_.PutManySessions({}, many));
  const auto all = Must(store_.GetManySessions({}, addresses));
  EXPECT_EQ(all.size(), addresses.size());
  EXPECT_EQ(std::ranges::count_if(all, [](const auto& entry) { return entry.second.has_value(); }),
            20'000);
}

TEST_F(SignalStateTest, MigrationMovesExactlyTheUsersDevicesOnce) {
  const ByteArray<32> key{1};
  // The phone-number name "1" also occurs inside other addresses, which must stay as they are.
  for (const char* address : {"1:11", "1:0", "12:1", "21:1"}) {
    ASSERT_OK(store_.PutSession({}, address, address));
    ASSERT_OK(store_.PutIdentity({}, address, key));
    ASSERT_OK(store_.PutSenderKey({}, "group", address, address));
  }
  ASSERT_OK(store_.PutSession({}, "99_1:0", "old"));

  const Context cancelled = [] {
    CancelScope scope;
    scope.Cancel();
    return scope.context();
  }();
  EXPECT_FALSE(store_.MigratePNToLID(cancelled, PhoneJID("1"), LidJID("99")));
  ASSERT_OK(store_.MigratePNToLID({}, PhoneJID("1"), LidJID("99")));

  const std::vector<std::string> moved{"12:1", "21:1", "99_1:0", "99_1:11"};
  EXPECT_EQ(Addresses("tamsel_sessions", "their_id"), moved);
  EXPECT_EQ(Addresses("tamsel_identity_keys", "their_id"), moved);
  EXPECT_EQ(Addresses("tamsel_sender_keys", "sender_id"), moved);
  EXPECT_EQ(AsText(*Must(store_.GetSession({}, "99_1:0"))), "1:0") << "overwritten";
  EXPECT_EQ(AsText(*Must(store_.GetSenderKey({}, "group", "99_1:11"))), "1:11");
  EXPECT_TRUE(
      log_.Contains("Migrated 2 sessions, 2 identity keys and 2 sender keys from 1 to 99_1"));

  ASSERT_OK(store_.PutSession({}, "1:3", "late"));
  ASSERT_OK(store_.MigratePNToLID({}, PhoneJID("1"), LidJID("99")));
  EXPECT_TRUE(Must(store_.HasSession({}, "1:3"))) << "a user is migrated once";
}

TEST_F(SignalStateTest, PreKeysAreGeneratedInOrderAndCounted) {
  const auto first = Must(store_.GetOrGenPreKeys({}, 812));
  ASSERT_EQ(first.size(), 812u);
  EXPECT_EQ(first.front().key_id, 1u);
  EXPECT_EQ(first.back().key_id, 812u);
  EXPECT_EQ(Must(store_.UploadedPreKeyCount({})), 0);
  ASSERT_OK(store_.MarkPreKeysAsUploaded({}, 812));
  EXPECT_EQ(Must(store_.UploadedPreKeyCount({})), 812);
  const auto more = Must(store_.GetOrGenPreKeys({}, 50));
  EXPECT_EQ(more.front().key_id, 813u);
  EXPECT_EQ(more.back().key_id, 862u);
  EXPECT_TRUE(Must(store_.GetOrGenPreKeys({}, 0)).empty());

  const auto stored = Must(store_.GetPreKey({}, 813));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pair, more.front().pair);
  EXPECT_FALSE(Must(store_.GetPreKey({}, 9999)));
}

TEST_F(SignalStateTest, UnuploadedKeysComeFirstThenNewOnes) {
  Must(store_.GetOrGenPreKeys({}, 9));
  ASSERT_OK(store_.MarkPreKeysAsUploaded({}, 9));
  for (std::uint32_t id : {1, 2, 5, 6, 7, 8}) ASSERT_OK(store_.RemovePreKey({}, id));
  Must(pool_->Exec({}, "UPDATE tamsel_pre_keys SET uploaded = false WHERE key_id IN (3, 4, 9)"));
  std::vector<std::uint32_t> ids;
  for (const PreKey& key : Must(store_.GetOrGenPreKeys({}, 5))) ids.push_back(key.key_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 4, 9, 10, 11}));

  for (std::uint32_t id : {3, 4, 9, 10, 11}) ASSERT_OK(store_.RemovePreKey({}, id));
  EXPECT_EQ(Must(store_.GenOnePreKey({})).key_id, 1u);
  EXPECT_EQ(Must(store_.UploadedPreKeyCount({})), 1);
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
