#include "tamsel/store/sql/upgrades.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::sqlstore {
namespace {

using test::Must;

using VersionAndCompat = std::tuple<std::int64_t, std::int64_t>;
VersionAndCompat VersionAt(std::int64_t version, std::int64_t compat) { return {version, compat}; }

class UpgradesTest : public ::testing::Test {
 protected:
  std::unique_ptr<sql::Pool> Open() {
    return Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  }

  VersionAndCompat VersionRow() {
    return Must(pool_->QueryRow<std::int64_t, std::int64_t>(
                    {}, "SELECT version, compat FROM tamsel_version"))
        .value();
  }

  std::vector<std::string> Names(std::string_view type) {
    return Must(pool_->Query<std::string>(
        {}, "SELECT name FROM sqlite_master WHERE type = ?1 AND name LIKE 'tamsel%' ORDER BY name",
        type));
  }

  void Script(std::string_view sql) {
    Must(pool_->With({}, [&](sql::Connection& db) { return db.ExecScript({}, sql); }));
  }

  void SetVersion(int version, int compat) {
    Must(pool_->Exec({}, "DELETE FROM tamsel_version"));
    Must(pool_->Exec({}, "INSERT INTO tamsel_version (version, compat) VALUES (?1, ?2)", version,
                     compat));
  }

  test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = Open();
};

TEST_F(UpgradesTest, AnEmptyDatabaseGetsTheLatestSchema) {
  ASSERT_OK(Upgrade({}, *pool_));
  EXPECT_EQ(VersionRow(), VersionAt(13, 8));
  const std::vector<std::string> tables = Names("table");
  EXPECT_EQ(tables.size(), 16u) << "fifteen tables and the version table";
  EXPECT_EQ(Names("index"), (std::vector<std::string>{"tamsel_retry_buffer_timestamp_idx"}));
  EXPECT_EQ(Must(pool_->Query<std::string>(
                {}, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'")),
            std::vector<std::string>{"idx_tamsel_privacy_tokens_our_jid_timestamp"});

  ASSERT_OK(Upgrade({}, *pool_));
  EXPECT_EQ(VersionRow(), VersionAt(13, 8));
}

// The index of the newest value MAC per index is no step of the schema: a database at 13 gains
// it at open and stays at (13, 8), and the lookups by index MAC seek it instead of scanning.
TEST_F(UpgradesTest, TheMacLookupIndexIsMadeAtOpenWithoutANewVersion) {
  ASSERT_OK(Upgrade({}, *pool_));
  ASSERT_OK(EnsureLookupIndexes({}, *pool_));
  ASSERT_OK(EnsureLookupIndexes({}, *pool_));
  EXPECT_EQ(VersionRow(), VersionAt(13, 8));
  EXPECT_EQ(Names("index"),
            (std::vector<std::string>{"tamsel_app_state_mutation_macs_index_mac_idx",
                                      "tamsel_retry_buffer_timestamp_idx"}));

  const auto plan = [&](std::string_view statement) {
    std::string details;
    for (const auto& [id, parent, unused, detail] :
         Must(pool_->Query<std::int64_t, std::int64_t, std::int64_t, std::string>(
             {}, fmt::format("EXPLAIN QUERY PLAN {}", statement)))) {
      details += detail + "; ";
    }
    return details;
  };
  const std::string newest = plan(
      "SELECT value_mac FROM tamsel_app_state_mutation_macs WHERE jid = 'a' AND name = 'b' AND "
      "index_mac = x'00' ORDER BY version DESC LIMIT 1");
  EXPECT_NE(newest.find("USING INDEX tamsel_app_state_mutation_macs_index_mac_idx"),
            std::string::npos)
      << newest;
  EXPECT_EQ(newest.find("TEMP B-TREE"), std::string::npos) << newest;
  const std::string removal = plan(
      "DELETE FROM tamsel_app_state_mutation_macs WHERE jid = 'a' AND name = 'b' AND "
      "index_mac IN (x'00', x'01')");
  EXPECT_NE(removal.find("tamsel_app_state_mutation_macs_index_mac_idx"), std::string::npos)
      << removal;
}

TEST_F(UpgradesTest, NewerCodeIsFollowedWhereItsCompatAllows) {
  ASSERT_OK(Upgrade({}, *pool_));
  SetVersion(14, 9);
  ASSERT_OK(Upgrade({}, *pool_));
  EXPECT_EQ(VersionRow(), VersionAt(14, 9));

  SetVersion(20, 14);
  const Result<void> refused = Upgrade({}, *pool_);
  EXPECT_TRUE(test::FailsWith(refused, kErrUnsupportedVersion));
  EXPECT_EQ(test::ErrorText(refused),
            "unsupported database version: currently on v20 (compatible down to v14), latest "
            "known: v13");
  EXPECT_EQ(VersionRow(), VersionAt(20, 14));
}

TEST_F(UpgradesTest, OldDeviceJidsLoseTheirAgentAlongWithTheirRows) {
  // The tables as they were at version 4, as far as this step and the later ones touch them.
  Script(R"(
    CREATE TABLE tamsel_version (version INTEGER, compat INTEGER);
    INSERT INTO tamsel_version VALUES (4, 4);
    CREATE TABLE tamsel_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL,
      noise_key bytea NOT NULL, identity_key bytea NOT NULL, signed_pre_key bytea NOT NULL,
      signed_pre_key_id INTEGER NOT NULL, signed_pre_key_sig bytea NOT NULL,
      adv_key bytea NOT NULL, adv_details bytea NOT NULL, adv_account_sig bytea NOT NULL,
      adv_account_sig_key bytea NOT NULL, adv_device_sig bytea NOT NULL,
      platform TEXT NOT NULL DEFAULT '', business_name TEXT NOT NULL DEFAULT '',
      push_name TEXT NOT NULL DEFAULT '');
    CREATE TABLE tamsel_sessions (our_jid TEXT, their_id TEXT, session bytea,
      PRIMARY KEY (our_jid, their_id), FOREIGN KEY (our_jid) REFERENCES tamsel_device(jid)
      ON DELETE CASCADE ON UPDATE CASCADE);
    CREATE TABLE tamsel_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT,
      push_name TEXT, business_name TEXT, PRIMARY KEY (our_jid, their_jid));
    CREATE TABLE tamsel_privacy_tokens (our_jid TEXT, their_jid TEXT, token bytea NOT NULL,
      timestamp BIGINT NOT NULL, PRIMARY KEY (our_jid, their_jid));
    INSERT INTO tamsel_device (jid, registration_id, noise_key, identity_key, signed_pre_key,
      signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig,
      adv_account_sig_key, adv_device_sig) VALUES ('123.0:5@server', 1, x'', x'', x'', 1, x'',
      x'', x'', x'', x'', x'');
    INSERT INTO tamsel_sessions VALUES ('123.0:5@server', '456:1', x'00');
  )");
  ASSERT_OK(Upgrade({}, *pool_));
  EXPECT_EQ(VersionRow(), VersionAt(13, 8));
  EXPECT_EQ(Must(pool_->Query<std::string>({}, "SELECT jid FROM tamsel_device")),
            std::vector<std::string>{"123:5@server"});
  EXPECT_EQ(Must(pool_->Query<std::string>({}, "SELECT our_jid FROM tamsel_sessions")),
            std::vector<std::string>{"123:5@server"});
}

TEST_F(UpgradesTest, AFailingStepLeavesTheVersionBeforeIt) {
  Script(R"(
    CREATE TABLE tamsel_version (version INTEGER, compat INTEGER);
    INSERT INTO tamsel_version VALUES (10, 8);
    CREATE TABLE tamsel_contacts (our_jid TEXT, redacted_phone TEXT);
  )");
  const Result<void> failed = Upgrade({}, *pool_);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(test::ErrorText(failed).starts_with("failed to run upgrade v10->v11: "))
      << test::ErrorText(failed);
  EXPECT_EQ(VersionRow(), VersionAt(10, 8));
}

TEST_F(UpgradesTest, DeletingADeviceKeepsItsPrivacyTokensAndTheLidMap) {
  ASSERT_OK(Upgrade({}, *pool_));
  const Bytes k32(32, 1), k64(64, 2);
  Must(pool_->Exec({},
                   "INSERT INTO tamsel_device (jid, registration_id, noise_key, identity_key, "
                   "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
                   "adv_account_sig, adv_account_sig_key, adv_device_sig) "
                   "VALUES ('1:2@server', 5, ?1, ?1, ?1, 1, ?2, ?1, ?1, ?2, ?1, ?2)",
                   k32, k64));
  Script(R"(
    INSERT INTO tamsel_sessions VALUES ('1:2@server', '3:0', x'00');
    INSERT INTO tamsel_pre_keys VALUES ('1:2@server', 1, zeroblob(32), false);
    INSERT INTO tamsel_contacts (our_jid, their_jid) VALUES ('1:2@server', '3@server');
    INSERT INTO tamsel_privacy_tokens VALUES ('1:2@server', '3@server', x'01', 1, NULL);
    INSERT INTO tamsel_lid_map VALUES ('77', '3');
  )");
  Must(pool_->Exec({}, "DELETE FROM tamsel_device"));
  for (const auto& [table, left] : {std::pair<std::string_view, std::int64_t>{"tamsel_sessions", 0},
                                    {"tamsel_pre_keys", 0},
                                    {"tamsel_contacts", 0},
                                    {"tamsel_privacy_tokens", 1},
                                    {"tamsel_lid_map", 1}}) {
    EXPECT_EQ(Must(pool_->QueryRow<std::int64_t>({}, fmt::format("SELECT count(*) FROM {}", table)))
                  .value(),
              left)
        << table;
  }
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore
