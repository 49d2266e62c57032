#include <gtest/gtest.h>

#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

class MessagesTest : public StoreTest {
 protected:
  void MapLid(std::string_view lid, std::string_view pn) {
    Must(pool_->Exec({}, "INSERT INTO tamsel_lid_map (lid, pn) VALUES (?1, ?2)", lid, pn));
  }
};

TEST_F(MessagesTest, SecretsAreFoundUnderEitherIdentity) {
  ASSERT_OK(store_.PutMessageSecret({}, PhoneJID("1"), PhoneJID("2", 3), "m1", "first"));
  ASSERT_OK(store_.PutMessageSecret({}, PhoneJID("1"), PhoneJID("2"), "m1", "second"));
  EXPECT_FALSE(Must(store_.GetMessageSecret({}, LidJID("91"), LidJID("92"), "m1")).secret)
      << "without a mapping";
  MapLid("91", "1");
  MapLid("92", "2");
  for (const auto& [chat, sender] : {std::pair{PhoneJID("1"), PhoneJID("2")},
                                     {LidJID("91"), LidJID("92")},
                                     {LidJID("91"), PhoneJID("2", 4)}}) {
    const MessageSecret found = Must(store_.GetMessageSecret({}, chat, sender, "m1"));
    ASSERT_TRUE(found.secret) << chat.String() << " " << sender.String();
    EXPECT_EQ(AsText(*found.secret), "first") << "the first secret is kept";
    EXPECT_EQ(found.sender, PhoneJID("2"));
  }
  EXPECT_FALSE(Must(store_.GetMessageSecret({}, PhoneJID("1"), PhoneJID("2"), "m2")).secret);
  ASSERT_OK(store_.PutMessageSecrets({}, {}));
}

TEST_F(MessagesTest, PrivacyTokensNeverGoBackInTime) {
  const JID user = PhoneJID("7");
  const Time t1 = Time::FromUnix(1000), t2 = Time::FromUnix(2000);
  ASSERT_OK(store_.PutPrivacyTokens(
      {}, {{.user = user, .token = {1}, .timestamp = t2, .sender_timestamp = t1}}));
  ASSERT_OK(store_.PutPrivacyTokens({}, {{.user = user, .token = {2}, .timestamp = t1}}));
  EXPECT_EQ(Must(store_.GetPrivacyToken({}, user))->token, Bytes{1});
  ASSERT_OK(store_.PutPrivacyTokens({}, {{.user = user, .token = {3}, .timestamp = t2}}));
  const auto token = Must(store_.GetPrivacyToken({}, PhoneJID("7", 3)));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, Bytes{3}) << "an equal time replaces";
  EXPECT_EQ(token->sender_timestamp, t1) << "no sender time keeps the stored one";
  EXPECT_EQ(token->user, user);

  MapLid("70", "7");
  EXPECT_EQ(Must(store_.GetPrivacyToken({}, LidJID("70")))->token, Bytes{3});
  EXPECT_FALSE(Must(store_.GetPrivacyToken({}, PhoneJID("8"))));
  EXPECT_EQ(Must(store_.DeleteExpiredPrivacyTokens({}, Time::FromUnix(2001))), 1);
  ASSERT_OK(store_.PutPrivacyTokens({}, {}));
}

TEST_F(MessagesTest, BufferedEventsAndTheirLifetime) {
  const ByteArray<32> hash{1};
  ASSERT_OK(store_.PutBufferedEvent({}, hash, "plain", Time::FromUnix(500)));
  EXPECT_FALSE(store_.PutBufferedEvent({}, hash, "again", Time::FromUnix(500)));
  ASSERT_OK(store_.ClearBufferedEventPlaintext({}, hash));
  const auto event = Must(store_.GetBufferedEvent({}, hash));
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->plaintext);
  EXPECT_EQ(event->server_time, Time::FromUnix(500));
  EXPECT_EQ(event->insert_time, clock_.Now());

  // Another device's old rows go too.
  AddDeviceRow(*pool_, "other@server");
  SQLStore other(*pool_, "other@server", log_.logger(), clock_);
  ASSERT_OK(other.PutBufferedEvent({}, ByteArray<32>{2}, "x", Time::FromUnix(1)));
  clock_.Advance(std::chrono::hours(24 * 14) + 1s);
  ASSERT_OK(store_.DeleteOldBufferedHashes({}));
  EXPECT_EQ(Count("tamsel_event_buffer"), 0);
}

TEST_F(MessagesTest, DecryptionTransactionsCommitOnlyOnSuccess) {
  const ByteArray<32> hash{3};
  EXPECT_FALSE(store_.DoDecryptionTxn({}, [&](const Context& tx) -> Result<void> {
    TRY(store_.PutBufferedEvent(tx, hash, "plain", Time::FromUnix(1)));
    TRY(store_.PutSession(tx, "a:1", "session"));
    return Fail("decryption failed");
  }));
  EXPECT_EQ(Count("tamsel_event_buffer"), 0);
  EXPECT_EQ(Count("tamsel_sessions"), 0);
  ASSERT_OK(store_.DoDecryptionTxn({}, [&](const Context& tx) -> Result<void> {
    TRY(store_.PutBufferedEvent(tx, hash, "plain", Time::FromUnix(1)));
    return store_.PutSession(tx, "a:1", "session");
  }));
  EXPECT_EQ(Count("tamsel_sessions"), 1);
}

TEST_F(MessagesTest, OutgoingEventsByEitherChat) {
  EXPECT_TRUE(
      ostrel::test::FailsWith(store_.GetOutgoingEvent({}, PhoneJID("1"), {}, "id"), kErrNoRows));
  ASSERT_OK(store_.AddOutgoingEvent({}, LidJID("91"), "id", "wa", "one"));
  ASSERT_OK(store_.AddOutgoingEvent({}, LidJID("91"), "id", "fb", "two"));
  const OutgoingEvent event = Must(store_.GetOutgoingEvent({}, PhoneJID("1"), LidJID("91"), "id"));
  EXPECT_EQ(event.format, "fb");
  EXPECT_EQ(AsText(*event.plaintext), "two");
  clock_.Advance(std::chrono::hours(24 * 7) + 1s);
  ASSERT_OK(store_.DeleteOldOutgoingEvents({}));
  EXPECT_EQ(Count("tamsel_retry_buffer"), 0);
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
