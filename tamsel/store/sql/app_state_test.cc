#include <gtest/gtest.h>

#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

using AppStateTest = StoreTest;

TEST_F(AppStateTest, SyncKeysAreReplacedOnlyByNewerOnes) {
  EXPECT_TRUE(Must(store_.GetAllAppStateSyncKeys({})).empty());
  EXPECT_FALSE(Must(store_.GetLatestAppStateSyncKeyID({})));
  ASSERT_OK(
      store_.PutAppStateSyncKey({}, "k1", {.data = {1}, .fingerprint = {9}, .timestamp = 10}));
  ASSERT_OK(store_.PutAppStateSyncKey({}, "k1", {.data = {2}, .fingerprint = {9}, .timestamp = 5}));
  ASSERT_OK(
      store_.PutAppStateSyncKey({}, "k2", {.data = {3}, .fingerprint = {9}, .timestamp = 20}));
  ASSERT_OK(store_.PutAppStateSyncKey({}, "k3", {.data = {}, .fingerprint = {9}, .timestamp = 30}));
  EXPECT_EQ(Must(store_.GetAppStateSyncKey({}, "k1"))->data, Bytes{1});
  EXPECT_EQ(*Must(store_.GetLatestAppStateSyncKeyID({})), ToBytes("k3"));
  const auto all = Must(store_.GetAllAppStateSyncKeys({}));
  ASSERT_EQ(all.size(), 2u) << "the key without data is left out";
  EXPECT_EQ(all[0].timestamp, 20);
  EXPECT_EQ(all[1].timestamp, 10);
}

TEST_F(AppStateTest, VersionsAndTheirMacs) {
  const AppStateVersion none = Must(store_.GetAppStateVersion({}, "regular"));
  EXPECT_EQ(none.version, 0u);
  EXPECT_EQ(none.hash, ByteArray<128>{});
  ASSERT_OK(store_.PutAppStateVersion({}, "regular", 0, ByteArray<128>{0xAB}));
  EXPECT_TRUE(ostrel::test::ErrorText(store_.GetAppStateVersion({}, "regular"))
                  .starts_with("invalid saved app state version 0 for name regular (hash ab00"));

  ASSERT_OK(store_.PutAppStateVersion({}, "regular", 5, ByteArray<128>{1}));
  EXPECT_EQ(Must(store_.GetAppStateVersion({}, "regular")).version, 5u);
  const Bytes index(32, 7);
  ASSERT_OK(store_.PutAppStateMutationMACs({}, "regular", 3, {{index, Bytes(32, 3)}}));
  ASSERT_OK(store_.PutAppStateMutationMACs({}, "regular", 5, {{index, Bytes(32, 5)}}));
  EXPECT_EQ(*Must(store_.GetAppStateMutationMAC({}, "regular", index)), Bytes(32, 5));

  std::vector<AppStateMutationMAC> many;
  for (int i = 0; i < 1000; ++i) {
    Bytes index_mac(32, 1);
    index_mac[0] = static_cast<std::uint8_t>(i);
    index_mac[1] = static_cast<std::uint8_t>(i >> 8);
    many.push_back({index_mac, Bytes(32, 2)});
  }
  many.back().index_mac = many.front().index_mac;
  EXPECT_FALSE(store_.PutAppStateMutationMACs({}, "regular", 6, many)) << "a repeated index MAC";
  EXPECT_EQ(Count("tamsel_app_state_mutation_macs"), 2) << "nothing of the failed call is kept";
  many.pop_back();
  ASSERT_OK(store_.PutAppStateMutationMACs({}, "regular", 6, many));
  EXPECT_EQ(Count("tamsel_app_state_mutation_macs"), 1001);

  std::vector<Bytes> doomed;
  for (int i = 0; i < 500; ++i) doomed.push_back(many[i].index_mac);
  doomed.push_back(index);
  ASSERT_OK(store_.DeleteAppStateMutationMACs({}, "regular", doomed));
  EXPECT_EQ(Count("tamsel_app_state_mutation_macs"), 499);
  ASSERT_OK(store_.DeleteAppStateVersion({}, "regular"));
  EXPECT_EQ(Count("tamsel_app_state_mutation_macs"), 0);
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
