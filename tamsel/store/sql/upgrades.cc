#include "tamsel/store/sql/upgrades.h"

#include <cstdint>
#include <optional>
#include <tuple>

namespace ostrel::tamsel::sqlstore {
namespace {

// Every per-device table follows its device row: deleting the row deletes them, and changing its
// JID renames them.
#define DEVICE_KEY(column) \
  "FOREIGN KEY (" column ") REFERENCES tamsel_device(jid) ON DELETE CASCADE ON UPDATE CASCADE"

constexpr std::string_view kDevice = R"(
CREATE TABLE tamsel_device (
  jid TEXT PRIMARY KEY,
  lid TEXT,
  facebook_uuid uuid,
  registration_id    BIGINT  NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key          bytea   NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key       bytea   NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key             bytea NOT NULL,
  adv_details         bytea NOT NULL,
  adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform      TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name     TEXT NOT NULL DEFAULT '',
  lid_migration_ts BIGINT NOT NULL DEFAULT 0
);
)";

constexpr std::string_view kIdentityKeys = R"(
CREATE TABLE tamsel_identity_keys (
  our_jid  TEXT,
  their_id TEXT,
  identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kPreKeys = R"(
CREATE TABLE tamsel_pre_keys (
  jid      TEXT,
  key_id   INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key      bytea   NOT NULL CHECK ( length(key) = 32 ),
  uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id),
  )" DEVICE_KEY("jid") R"(
);
)";

constexpr std::string_view kSessions = R"(
CREATE TABLE tamsel_sessions (
  our_jid  TEXT,
  their_id TEXT,
  session  bytea,
  PRIMARY KEY (our_jid, their_id),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kSenderKeys = R"(
CREATE TABLE tamsel_sender_keys (
  our_jid    TEXT,
  chat_id    TEXT,
  sender_id  TEXT,
  sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kAppStateSyncKeys = R"(
CREATE TABLE tamsel_app_state_sync_keys (
  jid         TEXT,
  key_id      bytea,
  key_data    bytea  NOT NULL,
  timestamp   BIGINT NOT NULL,
  fingerprint bytea  NOT NULL,
  PRIMARY KEY (jid, key_id),
  )" DEVICE_KEY("jid") R"(
);
)";

constexpr std::string_view kAppStateVersion = R"(
CREATE TABLE tamsel_app_state_version (
  jid     TEXT,
  name    TEXT,
  version BIGINT NOT NULL,
  hash    bytea  NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name),
  )" DEVICE_KEY("jid") R"(
);
)";

constexpr std::string_view kAppStateMutationMacs = R"(
CREATE TABLE tamsel_app_state_mutation_macs (
  jid       TEXT,
  name      TEXT,
  version   BIGINT,
  index_mac bytea          CHECK ( length(index_mac) = 32 ),
  value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES tamsel_app_state_version(jid, name)
    ON DELETE CASCADE ON UPDATE CASCADE
);
)";

constexpr std::string_view kContacts = R"(
CREATE TABLE tamsel_contacts (
  our_jid        TEXT,
  their_jid      TEXT,
  first_name     TEXT,
  full_name      TEXT,
  push_name      TEXT,
  business_name  TEXT,
  redacted_phone TEXT,
  PRIMARY KEY (our_jid, their_jid),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kChatSettings = R"(
CREATE TABLE tamsel_chat_settings (
  our_jid     TEXT,
  chat_jid    TEXT,
  muted_until BIGINT  NOT NULL DEFAULT 0,
  pinned      BOOLEAN NOT NULL DEFAULT false,
  archived    BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kMessageSecrets = R"(
CREATE TABLE tamsel_message_secrets (
  our_jid    TEXT,
  chat_jid   TEXT,
  sender_jid TEXT,
  message_id TEXT,
  key        bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
  )" DEVICE_KEY("our_jid") R"(
);
)";

// No foreign key: a device's tokens outlive its row.
constexpr std::string_view kPrivacyTokens = R"(
CREATE TABLE tamsel_privacy_tokens (
  our_jid          TEXT,
  their_jid        TEXT,
  token            bytea  NOT NULL,
  timestamp        BIGINT NOT NULL,
  sender_timestamp BIGINT,
  PRIMARY KEY (our_jid, their_jid)
);
)";

constexpr std::string_view kPrivacyTokensOurJidTimestampIndex = R"(
CREATE INDEX idx_tamsel_privacy_tokens_our_jid_timestamp
  ON tamsel_privacy_tokens (our_jid, timestamp);
)";

constexpr std::string_view kLidMap = R"(
CREATE TABLE tamsel_lid_map (
  lid TEXT PRIMARY KEY,
  pn  TEXT UNIQUE NOT NULL
);
)";

constexpr std::string_view kEventBuffer = R"(
CREATE TABLE tamsel_event_buffer (
  our_jid          TEXT   NOT NULL,
  ciphertext_hash  bytea  NOT NULL CHECK ( length(ciphertext_hash) = 32 ),
  plaintext        bytea,
  server_timestamp BIGINT NOT NULL,
  insert_timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, ciphertext_hash),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kRetryBuffer = R"(
CREATE TABLE tamsel_retry_buffer (
  our_jid    TEXT   NOT NULL,
  chat_jid   TEXT   NOT NULL,
  message_id TEXT   NOT NULL,
  format     TEXT   NOT NULL,
  plaintext  bytea  NOT NULL,
  timestamp  BIGINT NOT NULL,
  PRIMARY KEY (our_jid, chat_jid, message_id),
  )" DEVICE_KEY("our_jid") R"(
);
)";

constexpr std::string_view kRetryBufferTimestampIndex = R"(
CREATE INDEX tamsel_retry_buffer_timestamp_idx ON tamsel_retry_buffer (our_jid, timestamp);
)";

#undef DEVICE_KEY

constexpr std::string_view kLatestSchema[] = {kDevice,
                                              kIdentityKeys,
                                              kPreKeys,
                                              kSessions,
                                              kSenderKeys,
                                              kAppStateSyncKeys,
                                              kAppStateVersion,
                                              kAppStateMutationMacs,
                                              kContacts,
                                              kChatSettings,
                                              kMessageSecrets,
                                              kPrivacyTokens,
                                              kPrivacyTokensOurJidTimestampIndex,
                                              kLidMap,
                                              kEventBuffer,
                                              kRetryBuffer,
                                              kRetryBufferTimestampIndex};

constexpr std::string_view kOldPrivacyTokens[] = {R"(
CREATE TABLE tamsel_privacy_tokens (
  our_jid   TEXT,
  their_jid TEXT,
  token     bytea  NOT NULL,
  timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, their_jid)
);
)"};

// Device JIDs lose the old agent form ".0"; the cascades rename the dependent rows.
constexpr std::string_view kAccountJidFormat[] = {
    "UPDATE tamsel_device SET jid = REPLACE(jid, '.0', '')"};
constexpr std::string_view kFacebookUuid[] = {
    "ALTER TABLE tamsel_device ADD COLUMN facebook_uuid uuid"};
constexpr std::string_view kAccountLid[] = {"ALTER TABLE tamsel_device ADD COLUMN lid TEXT"};
constexpr std::string_view kLidMigrationTime[] = {
    "ALTER TABLE tamsel_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0"};
constexpr std::string_view kRedactedPhones[] = {
    "ALTER TABLE tamsel_contacts ADD COLUMN redacted_phone TEXT"};
constexpr std::string_view kSenderTimestamps[] = {
    "ALTER TABLE tamsel_privacy_tokens ADD COLUMN sender_timestamp BIGINT",
    kPrivacyTokensOurJidTimestampIndex};
constexpr std::string_view kMessageSecretsStep[] = {kMessageSecrets};
constexpr std::string_view kLidMapStep[] = {kLidMap};
constexpr std::string_view kEventBufferStep[] = {kEventBuffer};
constexpr std::string_view kRetryBufferStep[] = {kRetryBuffer, kRetryBufferTimestampIndex};

constexpr UpgradeStep kSteps[] = {
    {0, 13, 8, "latest schema", kLatestSchema},
    {2, 3, 3, "message secrets", kMessageSecretsStep},
    {3, 4, 4, "privacy tokens", kOldPrivacyTokens},
    {4, 5, 5, "account JID format", kAccountJidFormat},
    {5, 6, 6, "facebook UUID", kFacebookUuid},
    {6, 7, 6, "account LID", kAccountLid},
    {7, 8, 8, "LID mapping", kLidMapStep},
    {8, 9, 8, "decryption buffer", kEventBufferStep},
    {9, 10, 8, "chat database LID migration time", kLidMigrationTime},
    {10, 11, 8, "redacted phone contacts", kRedactedPhones},
    {11, 12, 8, "privacy token sender time", kSenderTimestamps},
    {12, 13, 8, "retry buffer", kRetryBufferStep},
};

const UpgradeStep* StepFrom(int version) {
  for (const UpgradeStep& step : kSteps) {
    if (step.from == version) return &step;
  }
  return nullptr;
}

struct Version {
  int version = 0;
  int compat = 0;
};

Result<Version> ReadVersion(const Context& ctx, sql::Connection& db) {
  TRY_ASSIGN(
      const auto table,
      db.QueryRow<std::int64_t>(
          ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", kVersionTable));
  if (!table) {
    TRY(db.Exec(ctx, "CREATE TABLE tamsel_version (version INTEGER, compat INTEGER)"));
  } else {
    TRY_ASSIGN(
        const auto compat_column,
        db.QueryRow<std::int64_t>(ctx, "SELECT 1 FROM pragma_table_info(?1) WHERE name = 'compat'",
                                  kVersionTable));
    if (!compat_column) TRY(db.Exec(ctx, "ALTER TABLE tamsel_version ADD COLUMN compat INTEGER"));
  }
  TRY_ASSIGN(const auto row, (db.QueryRow<std::int64_t, std::optional<std::int64_t>>(
                                 ctx, "SELECT version, compat FROM tamsel_version LIMIT 1")));
  if (!row) return Version{};
  const auto [version, compat] = *row;
  const int current = static_cast<int>(version);
  return Version{current, compat && *compat != 0 ? static_cast<int>(*compat) : current};
}

// The newest value MAC of one index is looked up for every mutation decoded or sent, and every
// removed index is deleted across its versions; the primary key leads with the version after the
// collection, so without this both scan all MAC rows of the collection.
constexpr std::string_view kMutationMacsByIndex =
    "CREATE INDEX IF NOT EXISTS tamsel_app_state_mutation_macs_index_mac_idx "
    "ON tamsel_app_state_mutation_macs (jid, name, index_mac, version)";

}  // namespace

std::span<const UpgradeStep> UpgradeSteps() { return kSteps; }

Result<void> EnsureLookupIndexes(const Context& ctx, sql::Pool& pool) {
  TRY_PREFIX(pool.Exec(ctx, kMutationMacsByIndex), "failed to create the app state MAC index");
  return {};
}

Result<void> Upgrade(const Context& ctx, sql::Pool& pool) {
  TRY_ASSIGN(Version at, pool.Transact(ctx, [&](const Context& tx) -> Result<Version> {
    return pool.With(tx, [&](sql::Connection& db) { return ReadVersion(tx, db); });
  }));
  if (kLatestVersion < at.compat) {
    return Fail(kErrUnsupportedVersion,
                "{}: currently on v{} (compatible down to v{}), latest known: v{}",
                kErrUnsupportedVersion.text(), at.version, at.compat, kLatestVersion);
  }
  while (at.version < kLatestVersion) {
    const UpgradeStep* step = StepFrom(at.version);
    if (!step) {
      ++at.version;
      continue;
    }
    TRY_PREFIX(pool.Transact(ctx,
                             [&](const Context& tx) -> Result<void> {
                               return pool.With(tx, [&](sql::Connection& db) -> Result<void> {
                                 for (const std::string_view statement : step->sql) {
                                   TRY(db.ExecScript(tx, statement));
                                 }
                                 TRY(db.Exec(tx, "DELETE FROM tamsel_version"));
                                 return db.Exec(
                                     tx,
                                     "INSERT INTO tamsel_version (version, compat) VALUES (?1, ?2)",
                                     step->to, step->compat);
                               });
                             }),
               "failed to run upgrade v{}->v{}", step->from, step->to);
    at.version = step->to;
  }
  return {};
}

}  // namespace ostrel::tamsel::sqlstore
