#include "tamsel/messaging/trusted_contact_tokens.h"

#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {
namespace {

constexpr std::int64_t kBucketSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TrustedContactTokens::kBucketDuration).count();

std::int64_t Bucket(Time time) { return time.Unix() / kBucketSeconds; }

// Issuing and pruning are short store and network calls; a few at a time is plenty.
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kMaxQueued = 256;

}  // namespace

TrustedContactTokens::TrustedContactTokens(PrivacyTokenStore& store, LIDStore* lids,
                                           SendQuery send_query, BackgroundContext background,
                                           Logger log, const Clock& clock)
    : store_(store),
      lids_(lids),
      send_query_(std::move(send_query)),
      background_(std::move(background)),
      log_(std::move(log)),
      clock_(clock),
      workers_({}, "privacy tokens", kWorkers, kMaxQueued) {}

TrustedContactTokens::~TrustedContactTokens() { workers_.Stop(); }

Time TrustedContactTokens::CurrentCutoff() const {
  return Time::FromUnix((Bucket(clock_.Now()) - (kNumBuckets - 1)) * kBucketSeconds);
}

bool TrustedContactTokens::IsExpired(Time token_time) const {
  return token_time.IsZero() || token_time < CurrentCutoff();
}

bool TrustedContactTokens::ShouldSendNewToken(Time last_issued) const {
  return last_issued.IsZero() || Bucket(last_issued) < Bucket(clock_.Now());
}

bool TrustedContactTokens::ShouldSendInChatAction(const JID& jid) {
  if (jid.server != kUserServer && jid.server != kLidServer) return false;
  if (jid.user == kPSAJID.user) return false;
  JID user = jid;
  user.device = 0;
  return !IsBot(user);
}

JID TrustedContactTokens::ResolveStorageJID(const Context& ctx, const JID& jid) const {
  JID plain = jid.ToNonAD();
  if (plain.server != kUserServer || lids_ == nullptr) return plain;
  auto lid = lids_->GetLIDForPN(ctx, plain);
  if (!lid) {
    log_.Debugf("Failed to resolve LID for tctoken JID {}: {}", plain, lid.error());
    return plain;
  }
  return lid->IsEmpty() ? plain : lid->ToNonAD();
}

Time TrustedContactTokens::GetSenderTimestamp(const JID& jid) const {
  const std::lock_guard lock(sender_mutex_);
  const auto found = sender_timestamps_.find(jid.ToNonAD());
  return found == sender_timestamps_.end() ? Time() : found->second;
}

void TrustedContactTokens::SetSenderTimestamp(const JID& jid, Time time) {
  const std::lock_guard lock(sender_mutex_);
  sender_timestamps_[jid.ToNonAD()] = time;
  CleanupSenderTimestamps();
}

bool TrustedContactTokens::ValidateAndSetSenderTimestamp(const JID& jid, Time stored) {
  const std::lock_guard lock(sender_mutex_);
  const JID key = jid.ToNonAD();
  if (sender_timestamps_.contains(key)) return true;
  if (IsExpired(stored)) return false;
  sender_timestamps_[key] = stored;
  CleanupSenderTimestamps();
  return true;
}

void TrustedContactTokens::CleanupSenderTimestamps() {
  const Time now = clock_.Now();
  if (now - last_sender_cleanup_ < kBucketDuration) return;
  last_sender_cleanup_ = now;
  const Time cutoff = CurrentCutoff();
  std::erase_if(sender_timestamps_, [&](const auto& entry) { return entry.second < cutoff; });
}

Result<std::optional<Bytes>> TrustedContactTokens::EnsureToken(const Context& ctx,
                                                               const JID& contact) {
  DeleteExpiredTokens();
  const JID storage = ResolveStorageJID(ctx, contact);
  TRY_ASSIGN_PREFIX(const std::optional<PrivacyToken> token, store_.GetPrivacyToken(ctx, storage),
                    "failed to get privacy token");
  if (!token) return std::nullopt;
  ValidateAndSetSenderTimestamp(storage, token->sender_timestamp);
  if (token->token.empty() || IsExpired(token->timestamp)) return std::nullopt;
  return token->token;
}

void TrustedContactTokens::DeleteExpiredTokens() {
  if (pruning_.exchange(true)) return;
  const std::int64_t now = clock_.Now().UnixMillis();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(kPruneInterval).count();
  const std::int64_t last = last_prune_unix_.load();
  if (last != 0 && now - last < interval) {
    pruning_.store(false);
    return;
  }
  last_prune_unix_.store(now);
  if (!workers_.Submit([this](const Context& task_ctx) {
        background_.Run(task_ctx, [this](const Context& ctx) { Prune(ctx); });
      })) {
    pruning_.store(false);
  }
}

void TrustedContactTokens::Prune(const Context& ctx) {
  auto removed = store_.DeleteExpiredPrivacyTokens(ctx, CurrentCutoff());
  if (!removed) {
    log_.Warnf("Failed to remove expired tctokens from DB: {}", removed.error());
  } else if (*removed > 0) {
    log_.Debugf("Removed {} expired tctokens from DB", *removed);
  }
  pruning_.store(false);
}

Result<Node> TrustedContactTokens::IssueToken(const Context& ctx, const JID& contact, Time time) {
  Node token = MakeNode("token", {{"jid", contact.ToNonAD()},
                                  {"t", std::to_string(time.Unix())},
                                  {"type", std::string("trusted_contact")}});
  return send_query_(ctx, MakeNode("tokens", {}, std::vector<Node>{std::move(token)}));
}

void TrustedContactTokens::IssueTokenAndSave(const JID& contact, Time time) {
  const JID jid = contact.ToNonAD();
  const bool queued = workers_.Submit([this, jid, time](const Context& task_ctx) {
    background_.Run(task_ctx, [&](const Context& ctx) { IssueAndSave(ctx, jid, time); });
  });
  if (!queued) log_.Warnf("Dropped issuing a privacy token for {}: too much queued", jid);
}

void TrustedContactTokens::IssueAndSave(const Context& ctx, const JID& jid, Time time) {
  if (auto issued = IssueToken(ctx, jid, time); !issued) {
    log_.Errorf("Failed to issue privacy token for {}: {}", jid, issued.error());
    return;
  }
  SetSenderTimestamp(jid, time);
  auto stored = store_.GetPrivacyToken(ctx, jid);
  if (!stored) {
    log_.Errorf("Failed to load tctoken while persisting sender timestamp for {}: {}", jid,
                stored.error());
    return;
  }
  if (!*stored || (*stored)->token.empty()) return;
  PrivacyToken token = **stored;
  token.sender_timestamp = time;
  if (auto saved = store_.PutPrivacyTokens(ctx, {token}); !saved) {
    log_.Errorf("Failed to persist privacy token sender timestamp for {}: {}", jid, saved.error());
  }
}

void TrustedContactTokens::AfterDirectSend(const Context& ctx, const JID& recipient) {
  const JID storage = ResolveStorageJID(ctx, recipient);
  if (ShouldSendInChatAction(recipient) && ShouldSendNewToken(GetSenderTimestamp(storage))) {
    IssueTokenAndSave(storage, clock_.Now());
  }
}

Result<void> TrustedContactTokens::WaitIdle(const Context& ctx) { return workers_.WaitIdle(ctx); }

}  // namespace ostrel::tamsel
