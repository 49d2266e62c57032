#include "tamsel/messaging/trusted_contact_tokens.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"
#include "testing/support/fake_clock.h"

namespace ostrel::tamsel {
namespace {

JID J(std::string_view text) { return *ParseJID(text); }

class FakeTokenStore : public PrivacyTokenStore {
 public:
  Result<void> PutPrivacyTokens(const Context&, const std::vector<PrivacyToken>& tokens) override {
    const std::lock_guard lock(mutex);
    for (const PrivacyToken& token : tokens) rows[token.user] = token;
    return {};
  }
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Context&, const JID& user) override {
    const std::lock_guard lock(mutex);
    const auto found = rows.find(user);
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  Result<std::int64_t> DeleteExpiredPrivacyTokens(const Context&, Time cutoff) override {
    const std::lock_guard lock(mutex);
    ++prunes;
    return static_cast<std::int64_t>(
        std::erase_if(rows, [&](const auto& row) { return row.second.timestamp < cutoff; }));
  }
  std::mutex mutex;
  std::map<JID, PrivacyToken> rows;
  int prunes = 0;
};

class FakeLids : public LIDStore {
 public:
  Result<JID> GetLIDForPN(const Context&, const JID& pn) override {
    return pn.user == "100" ? J("555@lid") : JID{};
  }
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context&, const std::vector<JID>&) override {
    return std::map<JID, JID>{};
  }
  Result<JID> GetPNForLID(const Context&, const JID&) override { return JID{}; }
  Result<void> PutManyLIDMappings(const Context&, const std::vector<LIDMapping>&) override {
    return {};
  }
  Result<void> PutLIDMapping(const Context&, const JID&, const JID&) override { return {}; }
};

constexpr std::int64_t kWeek = 604800;
// Three days into a bucket.
const Time kNow = Time::FromUnix(2900 * kWeek + 3 * 86400);
const Time kBucketStart = Time::FromUnix(2900 * kWeek);

struct Fixture {
  Fixture()
      : tokens(
            store, &lids,
            [this](const Context&, Node content) -> Result<Node> {
              const std::lock_guard lock(store.mutex);
              queries.push_back(std::move(content));
              return MakeNode("iq");
            },
            {}, Logger(), clock) {}
  test::FakeClock clock{kNow};
  FakeTokenStore store;
  FakeLids lids;
  std::vector<Node> queries;  // guarded by store.mutex
  TrustedContactTokens tokens;
};

TEST(TrustedContactTokensTest, AttachesTokensFromTheLastFourBucketsAndPrunesOlderOnes) {
  Fixture f;
  EXPECT_EQ(f.tokens.CurrentCutoff(), kBucketStart - 21 * 24h);
  const JID fresh = J("200@s.whatsapp.net"), stale = J("300@s.whatsapp.net");
  ASSERT_OK(f.store.PutPrivacyTokens(
      {}, {{.user = fresh, .token = {1, 2}, .timestamp = kBucketStart - 20 * 24h},
           {.user = stale, .token = {3}, .timestamp = kBucketStart - 22 * 24h}}));

  auto attached = f.tokens.EnsureToken({}, J("200:4@s.whatsapp.net"));
  ASSERT_OK(attached);
  EXPECT_EQ(*attached, (Bytes{1, 2}));
  auto expired = f.tokens.EnsureToken({}, stale);
  ASSERT_OK(expired);
  EXPECT_FALSE(expired->has_value());
  ASSERT_OK(f.tokens.WaitIdle({}));
  EXPECT_EQ(f.store.prunes, 1);  // once a day however many sends
  EXPECT_FALSE(f.store.rows.contains(stale));

  f.clock.Advance(3 * 24h);  // still the same bucket: the cutoff stays
  EXPECT_EQ(f.tokens.CurrentCutoff(), kBucketStart - 21 * 24h);
  f.tokens.DeleteExpiredTokens();
  ASSERT_OK(f.tokens.WaitIdle({}));
  EXPECT_EQ(f.store.prunes, 2);
  f.clock.Advance(24h);  // the next bucket
  EXPECT_EQ(f.tokens.CurrentCutoff(), kBucketStart - 14 * 24h);
}

TEST(TrustedContactTokensTest, IssuesOncePerBucketUnderTheStorageLID) {
  Fixture f;
  const JID contact = J("100:2@s.whatsapp.net");
  EXPECT_EQ(f.tokens.ResolveStorageJID({}, contact), J("555@lid"));
  ASSERT_OK(
      f.store.PutPrivacyTokens({}, {{.user = J("555@lid"), .token = {9}, .timestamp = kNow}}));

  f.tokens.AfterDirectSend({}, contact);
  ASSERT_OK(f.tokens.WaitIdle({}));
  f.tokens.AfterDirectSend({}, contact);
  ASSERT_OK(f.tokens.WaitIdle({}));
  ASSERT_EQ(f.queries.size(), 1u);
  EXPECT_EQ(
      f.queries[0].XMLString(),
      MakeNode("tokens", {},
               std::vector<Node>{MakeNode("token", {{"jid", J("555@lid")},
                                                    {"t", std::to_string(kNow.Unix())},
                                                    {"type", std::string("trusted_contact")}})})
          .XMLString());
  EXPECT_EQ(f.tokens.GetSenderTimestamp(J("555@lid")), kNow);
  EXPECT_EQ(f.store.rows.at(J("555@lid")).sender_timestamp, kNow);

  f.clock.Advance(5 * 24h);
  f.tokens.AfterDirectSend({}, contact);
  ASSERT_OK(f.tokens.WaitIdle({}));
  EXPECT_EQ(f.queries.size(), 2u);

  for (const JID& never : {J("0@s.whatsapp.net"), J("7@bot"), J("1-2@g.us")}) {
    f.tokens.AfterDirectSend({}, never);
  }
  ASSERT_OK(f.tokens.WaitIdle({}));
  EXPECT_EQ(f.queries.size(), 2u);
}

TEST(TrustedContactTokensTest, PersistedSenderTimesLoadOnlyWhenValidAndNew) {
  Fixture f;
  const JID contact = J("400@lid");
  EXPECT_FALSE(f.tokens.ValidateAndSetSenderTimestamp(contact, Time()));
  EXPECT_FALSE(f.tokens.ValidateAndSetSenderTimestamp(contact, kBucketStart - 22 * 24h));
  EXPECT_TRUE(f.tokens.GetSenderTimestamp(contact).IsZero());
  EXPECT_TRUE(f.tokens.ValidateAndSetSenderTimestamp(contact, kBucketStart));
  EXPECT_TRUE(f.tokens.ValidateAndSetSenderTimestamp(contact, kNow));
  EXPECT_EQ(f.tokens.GetSenderTimestamp(J("400:3@lid")), kBucketStart);
}

}  // namespace
}  // namespace ostrel::tamsel
