// What message sending and receiving keep: message secrets, privacy tokens, the buffer of
// decrypted events and the plaintexts of sent messages.

#include "base/json/writer.h"
#include "tamsel/store/sql/sql_store.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel::sqlstore {
namespace {

constexpr Duration kBufferedEventLifetime = std::chrono::hours(24 * 14);
constexpr Duration kOutgoingEventLifetime = std::chrono::hours(24 * 7);

// A JID column that matches a user's JID text or, through the LID map, the text of the user's
// other identity. It takes five parameters from `first`: the text, the user part where the
// JID is a LID or a phone number (NULL otherwise), then the two servers to append.
std::string MatchesEitherIdentity(std::string_view column, int first) {
  return fmt::format(
      "{0} IN (?{1}, "
      "(SELECT pn || '@' || ?{4} FROM tamsel_lid_map WHERE lid = ?{2}), "
      "(SELECT lid || '@' || ?{5} FROM tamsel_lid_map WHERE pn = ?{3}))",
      column, first, first + 1, first + 2, first + 3, first + 4);
}

// The parameters that MatchesEitherIdentity takes for `jid`, without its agent and device.
struct EitherIdentity {
  explicit EitherIdentity(const JID& jid) : text(jid.ToNonAD().String()) {
    if (jid.server == kLidServer) lid_user = jid.user;
    if (jid.server == kUserServer) pn_user = jid.user;
  }
  std::string text;
  std::optional<std::string> lid_user;
  std::optional<std::string> pn_user;
};

std::optional<std::int64_t> UnixOrNull(Time time) {
  if (time.IsZero()) return std::nullopt;
  return time.Unix();
}

Time FromUnixOrZero(std::optional<std::int64_t> seconds) {
  return seconds ? Time::FromUnix(*seconds) : Time();
}

}  // namespace

// --- Message secrets -----------------------------------------------------------------------------

Result<void> SQLStore::PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                        const std::string& id, ByteView secret) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_message_secrets "
                    "(our_jid, chat_jid, sender_jid, message_id, key) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
                    jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id,
                    sql::Blob{secret});
}

Result<void> SQLStore::PutMessageSecrets(const Context& ctx,
                                         const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return {};
  return pool_.Transact(ctx, [&](const Context& tx) -> Result<void> {
    for (const MessageSecretInsert& insert : inserts) {
      TRY(PutMessageSecret(tx, insert.chat, insert.sender, insert.id, insert.secret));
    }
    return {};
  });
}

Result<MessageSecret> SQLStore::GetMessageSecret(const Context& ctx, const JID& chat,
                                                 const JID& sender, const std::string& id) {
  const EitherIdentity in_chat(chat);
  const EitherIdentity from(sender);
  static const std::string kQuery = fmt::format(
      "SELECT key, sender_jid FROM tamsel_message_secrets "
      "WHERE our_jid = ?1 AND message_id = ?2 AND {} AND {} LIMIT 1",
      MatchesEitherIdentity("chat_jid", 3), MatchesEitherIdentity("sender_jid", 8));
  TRY_ASSIGN(const auto row, (pool_.QueryRow<Bytes, std::string>(
                                 ctx, kQuery, jid_, id, in_chat.text, in_chat.lid_user,
                                 in_chat.pn_user, kUserServer, kLidServer, from.text, from.lid_user,
                                 from.pn_user, kUserServer, kLidServer)));
  if (!row) return MessageSecret{};
  const auto& [secret, stored_sender] = *row;
  TRY_ASSIGN(JID parsed, ParseJID(stored_sender));
  return MessageSecret{.secret = secret, .sender = std::move(parsed)};
}

// --- Privacy tokens ------------------------------------------------------------------------------

Result<void> SQLStore::PutPrivacyTokens(const Context& ctx,
                                        const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  json::Writer rows;
  rows.BeginArray();
  for (const PrivacyToken& token : tokens) {
    rows.BeginArray();
    rows.String(token.user.ToNonAD().String());
    rows.String(Hex(token.token));
    rows.Int(token.timestamp.Unix());
    if (const auto sender = UnixOrNull(token.sender_timestamp)) {
      rows.Int(*sender);
    } else {
      rows.Null();
    }
    rows.EndArray();
  }
  rows.EndArray();
  TRY_ASSIGN(const std::string entries, std::move(rows).Finish());
  // An older token never replaces a newer one; a token without a sender time keeps the stored one.
  return pool_.Exec(
      ctx,
      "INSERT INTO tamsel_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) "
      "SELECT ?1, value ->> 0, unhex(value ->> 1), value ->> 2, value ->> 3 FROM json_each(?2) "
      "WHERE true ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
      "token = excluded.token, timestamp = excluded.timestamp, "
      "sender_timestamp = COALESCE(excluded.sender_timestamp, "
      "tamsel_privacy_tokens.sender_timestamp) "
      "WHERE excluded.timestamp >= tamsel_privacy_tokens.timestamp",
      jid_, entries);
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const JID& user) {
  const EitherIdentity who(user);
  static const std::string kQuery = fmt::format(
      "SELECT token, timestamp, sender_timestamp FROM tamsel_privacy_tokens "
      "WHERE our_jid = ?1 AND {} ORDER BY timestamp DESC LIMIT 1",
      MatchesEitherIdentity("their_jid", 2));
  TRY_ASSIGN(const auto row,
             (pool_.QueryRow<Bytes, std::int64_t, std::optional<std::int64_t>>(
                 ctx, kQuery, jid_, who.text, who.lid_user, who.pn_user, kUserServer, kLidServer)));
  if (!row) return std::nullopt;
  const auto& [token, timestamp, sender_timestamp] = *row;
  return PrivacyToken{.user = user.ToNonAD(),
                      .token = token,
                      .timestamp = Time::FromUnix(timestamp),
                      .sender_timestamp = FromUnixOrZero(sender_timestamp)};
}

Result<std::int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Context& ctx, Time cutoff) {
  return pool_.ExecCount(ctx,
                         "DELETE FROM tamsel_privacy_tokens WHERE our_jid = ?1 AND timestamp < ?2",
                         jid_, cutoff.Unix());
}

// --- Decrypted events ----------------------------------------------------------------------------

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(
    const Context& ctx, const ByteArray<32>& ciphertext_hash) {
  TRY_ASSIGN(const auto row, (pool_.QueryRow<std::optional<Bytes>, std::int64_t, std::int64_t>(
                                 ctx,
                                 "SELECT plaintext, server_timestamp, insert_timestamp "
                                 "FROM tamsel_event_buffer "
                                 "WHERE our_jid = ?1 AND ciphertext_hash = ?2",
                                 jid_, ciphertext_hash)));
  if (!row) return std::nullopt;
  const auto& [plaintext, server_seconds, insert_millis] = *row;
  return BufferedEvent{.plaintext = plaintext,
                       .insert_time = Time::FromUnixMillis(insert_millis),
                       .server_time = Time::FromUnix(server_seconds)};
}

Result<void> SQLStore::PutBufferedEvent(const Context& ctx, const ByteArray<32>& ciphertext_hash,
                                        ByteView plaintext, Time server_timestamp) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_event_buffer "
                    "(our_jid, ciphertext_hash, plaintext, server_timestamp, insert_timestamp) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    jid_, ciphertext_hash, sql::Blob{plaintext}, server_timestamp.Unix(),
                    clock_.Now().UnixMillis());
}

Result<void> SQLStore::DoDecryptionTxn(const Context& ctx,
                                       const std::function<Result<void>(const Context&)>& fn) {
  return pool_.Transact(ctx, fn);
}

Result<void> SQLStore::ClearBufferedEventPlaintext(const Context& ctx,
                                                   const ByteArray<32>& ciphertext_hash) {
  return pool_.Exec(ctx,
                    "UPDATE tamsel_event_buffer SET plaintext = NULL "
                    "WHERE our_jid = ?1 AND ciphertext_hash = ?2",
                    jid_, ciphertext_hash);
}

Result<void> SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  // Of every device: the buffer is one table, and old rows are useless to all of them.
  return pool_.Exec(ctx, "DELETE FROM tamsel_event_buffer WHERE insert_timestamp < ?1",
                    (clock_.Now() - kBufferedEventLifetime).UnixMillis());
}

// --- Sent plaintexts -----------------------------------------------------------------------------

Result<void> SQLStore::AddOutgoingEvent(const Context& ctx, const JID& chat, const std::string& id,
                                        const std::string& format, ByteView plaintext) {
  return pool_.Exec(ctx,
                    "INSERT INTO tamsel_retry_buffer "
                    "(our_jid, chat_jid, message_id, format, plaintext, timestamp) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                    "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
                    "format = excluded.format, plaintext = excluded.plaintext, "
                    "timestamp = excluded.timestamp",
                    jid_, chat.String(), id, format, sql::Blob{plaintext},
                    clock_.Now().UnixMillis());
}

Result<OutgoingEvent> SQLStore::GetOutgoingEvent(const Context& ctx, const JID& chat,
                                                 const JID& alt_chat, const std::string& id) {
  std::optional<std::string> alternative;
  if (!alt_chat.IsEmpty()) alternative = alt_chat.String();
  TRY_ASSIGN(const auto row, (pool_.QueryRow<std::string, Bytes>(
                                 ctx,
                                 "SELECT format, plaintext FROM tamsel_retry_buffer "
                                 "WHERE our_jid = ?1 AND message_id = ?2 "
                                 "AND (chat_jid = ?3 OR chat_jid = ?4) LIMIT 1",
                                 jid_, id, chat.String(), alternative)));
  if (!row) return Fail(kErrNoRows);
  const auto& [format, plaintext] = *row;
  return OutgoingEvent{.format = format, .plaintext = plaintext};
}

Result<void> SQLStore::DeleteOldOutgoingEvents(const Context& ctx) {
  return pool_.Exec(ctx, "DELETE FROM tamsel_retry_buffer WHERE our_jid = ?1 AND timestamp < ?2",
                    jid_, (clock_.Now() - kOutgoingEventLifetime).UnixMillis());
}

}  // namespace ostrel::tamsel::sqlstore
