#include <gtest/gtest.h>

#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

using ContactsTest = StoreTest;

TEST_F(ContactsTest, NamesAreWrittenOnlyWhenTheyChange) {
  const JID alice = PhoneJID("200");
  EXPECT_FALSE(Must(store_.GetContact({}, alice)).found);
  NameChange change = Must(store_.PutPushName({}, alice, "Alice"));
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.previous, "");
  const ContactInfo info = Must(store_.GetContact({}, alice));
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.push_name, "Alice");
  EXPECT_EQ(info.full_name, "");

  // The cache answers; a change behind its back shows that nothing was read or written.
  Must(pool_->Exec({}, "UPDATE tamsel_contacts SET push_name = 'Other'"));
  EXPECT_FALSE(Must(store_.PutPushName({}, alice, "Alice")).changed);
  change = Must(store_.PutPushName({}, alice, "Alicia"));
  EXPECT_EQ(change.previous, "Alice");
  ASSERT_OK(store_.PutContactName({}, alice, "Al", "Alice Liddell"));
  EXPECT_EQ(Must(store_.GetContact({}, alice)).full_name, "Alice Liddell");
  EXPECT_TRUE(Must(store_.PutBusinessName({}, alice, "Shop")).changed);
}

TEST_F(ContactsTest, BatchesKeepTheFirstOfEachAndRefreshTheCache) {
  const JID bob = PhoneJID("300");
  ASSERT_OK(store_.PutPushName({}, bob, "Bob"));
  std::vector<ContactEntry> entries{{bob, "Bob", "Bob First"}, {bob, "Bob", "Bob Second"}};
  for (int i = 0; i < 700; ++i) entries.push_back({PhoneJID(fmt::format("4{}", i)), "", "n"});
  ASSERT_OK(store_.PutAllContactNames({}, entries));
  EXPECT_TRUE(log_.Contains("1 duplicate contacts found in PutAllContactNames"));
  const ContactInfo info = Must(store_.GetContact({}, bob));
  EXPECT_EQ(info.full_name, "Bob First");
  EXPECT_EQ(info.push_name, "Bob") << "other names are kept";
  EXPECT_EQ(Must(store_.GetAllContacts({})).size(), 701u);

  ASSERT_OK(store_.PutManyRedactedPhones({}, {{bob, "+1 ***"}}));
  EXPECT_EQ(Must(store_.GetContact({}, bob)).redacted_phone, "+1 ***");
  ASSERT_OK(store_.PutAllContactNames({}, {}));
}

TEST_F(ContactsTest, ChatSettingsKeepTheirOtherColumns) {
  const JID chat = PhoneJID("500");
  EXPECT_FALSE(Must(store_.GetChatSettings({}, chat)).found);
  for (const Time muted : {MutedForever(), Time(), Time::FromUnix(1'800'000'000)}) {
    ASSERT_OK(store_.PutMutedUntil({}, chat, muted));
    EXPECT_EQ(Must(store_.GetChatSettings({}, chat)).muted_until, muted);
  }
  ASSERT_OK(store_.PutMutedUntil({}, chat, MutedForever()));
  EXPECT_EQ(Must(pool_->QueryRow<std::int64_t>({}, "SELECT muted_until FROM tamsel_chat_settings")),
            -1);
  ASSERT_OK(store_.PutPinned({}, chat, true));
  const LocalChatSettings settings = Must(store_.GetChatSettings({}, chat));
  EXPECT_TRUE(settings.found);
  EXPECT_TRUE(settings.pinned);
  EXPECT_FALSE(settings.archived);
  EXPECT_EQ(settings.muted_until, MutedForever());
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
