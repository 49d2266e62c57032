#include "tamsel/store/sql/lid_map.h"

#include <gtest/gtest.h>

#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

class LidMapTest : public StoreTest {
 protected:
  std::vector<std::tuple<std::string, std::string>> Rows() {
    return Must(pool_->Query<std::string, std::string>(
        {}, "SELECT lid, pn FROM tamsel_lid_map ORDER BY lid"));
  }
  void Write(std::string_view lid, std::string_view pn) {
    Must(pool_->Exec({}, "INSERT INTO tamsel_lid_map (lid, pn) VALUES (?1, ?2)", lid, pn));
  }

  CachedLIDMap map_{*pool_, log_.logger()};
};

TEST_F(LidMapTest, LookupsTakeTheAskedDeviceAndAreCached) {
  Write("987", "123");
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("123", 7))), LidJID("987", 7));
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("555"))), JID{});
  // Answers now come from the cache, hits and misses alike.
  Must(pool_->Exec({}, "DELETE FROM tamsel_lid_map"));
  Write("111", "555");
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("123"))), LidJID("987"));
  EXPECT_EQ(Must(map_.GetPNForLID({}, LidJID("987", 2))), PhoneJID("123", 2));
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("555"))), JID{});

  EXPECT_EQ(ostrel::test::ErrorText(map_.GetLIDForPN({}, LidJID("1"))),
            "invalid GetLIDForPN call with non-PN JID 1@lid");
  EXPECT_FALSE(map_.GetPNForLID({}, PhoneJID("1")));
}

TEST_F(LidMapTest, ManyLookupsAskTheDatabaseOnceForWhatIsMissing) {
  Write("987", "123");
  const JID group{.user = "1-2", .server = "g.us"};
  const std::vector<JID> asked{PhoneJID("123"), PhoneJID("123", 5), group, PhoneJID("404")};
  const std::map<JID, JID> expected{{PhoneJID("123"), LidJID("987")},
                                    {PhoneJID("123", 5), LidJID("987", 5)}};
  EXPECT_EQ(Must(map_.GetManyLIDsForPNs({}, asked)), expected);
  Must(pool_->Exec({}, "DELETE FROM tamsel_lid_map"));
  EXPECT_EQ(Must(map_.GetManyLIDsForPNs({}, asked)), expected);
  EXPECT_TRUE(Must(map_.GetManyLIDsForPNs({}, {})).empty());
}

TEST_F(LidMapTest, ANewPairDisplacesTheOldOnesInTableAndCache) {
  ASSERT_OK(map_.PutLIDMapping({}, LidJID("1"), PhoneJID("A")));
  ASSERT_OK(map_.PutLIDMapping({}, LidJID("2"), PhoneJID("A")));
  EXPECT_EQ(Rows(), (std::vector<std::tuple<std::string, std::string>>{{"2", "A"}}));
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("A"))), LidJID("2"));
  EXPECT_EQ(Must(map_.GetPNForLID({}, LidJID("1"))), JID{}) << "the displaced LID answers no more";

  ASSERT_OK(map_.PutLIDMapping({}, LidJID("2"), PhoneJID("B")));
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("A"))), JID{});
  EXPECT_EQ(Must(map_.GetPNForLID({}, LidJID("2"))), PhoneJID("B"));
  EXPECT_FALSE(map_.PutLIDMapping({}, PhoneJID("2"), LidJID("B")));
}

TEST_F(LidMapTest, PairsAreCachedOnlyOnceCommitted) {
  EXPECT_FALSE(pool_->Transact({}, [&](const Context& tx) -> Result<void> {
    TRY(map_.PutLIDMapping(tx, LidJID("9"), PhoneJID("C")));
    return Fail("rolled back");
  }));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("C"))), JID{});
  // Being cached as a miss must not keep the pair from being written afterwards.
  ASSERT_OK(map_.PutLIDMapping({}, LidJID("9"), PhoneJID("C")));
  EXPECT_EQ(Must(map_.GetLIDForPN({}, PhoneJID("C"))), LidJID("9"));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(LidMapTest, BatchesSkipInvalidRepeatedAndKnownPairs) {
  ASSERT_OK(map_.PutLIDMapping({}, LidJID("1"), PhoneJID("A")));
  ASSERT_OK(map_.PutManyLIDMappings({}, {{LidJID("1"), PhoneJID("A")},
                                         {PhoneJID("x"), LidJID("y")},
                                         {LidJID("2"), PhoneJID("B")},
                                         {LidJID("2"), PhoneJID("B")}}));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(log_.Contains("Ignoring invalid entry in PutManyLIDMappings"));
  ASSERT_OK(map_.PutManyLIDMappings({}, {}));
  ASSERT_OK(map_.FillCache({}));
  EXPECT_EQ(Must(map_.GetPNForLID({}, LidJID("2"))), PhoneJID("B"));
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
