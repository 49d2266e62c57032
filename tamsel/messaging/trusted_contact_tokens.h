#pragma once

// Trusted-contact privacy tokens. A contact's token travels with each one-to-one message to that
// contact while it is fresh, and the account issues its own token to each contact it writes to at
// most once a week. Token ages count in 7-day buckets; a token is valid from the start of the
// bucket three before the current one.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/background.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// Thread-safe. Issuing and pruning run on a small pool of its own, which destruction cancels and
// joins; they only log their failures.
class TrustedContactTokens {
 public:
  static constexpr Duration kBucketDuration = std::chrono::seconds(604800);
  static constexpr int kNumBuckets = 4;
  static constexpr Duration kPruneInterval = 24h;

  // Sends one "privacy" set query to the service with `content` and returns the answer.
  using SendQuery = std::function<Result<Node>(const Context& ctx, Node content)>;

  // `store`, `lids` (which may be null) and `clock` must outlive this object; background work
  // runs under `background` and ends with it.
  TrustedContactTokens(PrivacyTokenStore& store, LIDStore* lids, SendQuery send_query,
                       BackgroundContext background, Logger log,
                       const Clock& clock = SystemClock());
  ~TrustedContactTokens();
  TrustedContactTokens(const TrustedContactTokens&) = delete;
  TrustedContactTokens& operator=(const TrustedContactTokens&) = delete;

  // The start of the oldest bucket whose tokens are still valid. Moves in 7-day steps.
  Time CurrentCutoff() const;
  // The zero time is expired.
  bool IsExpired(Time token_time) const;
  // Whether a token issued at `last_issued` (zero: never) is due again: once per bucket.
  bool ShouldSendNewToken(Time last_issued) const;
  // Only people get the account's token: phone-number and LID users other than the service
  // announcements account and bots.
  static bool ShouldSendInChatAction(const JID& jid);

  // The address a contact's token is kept under: the JID without agent and device, or for a
  // phone number with a known LID that LID.
  JID ResolveStorageJID(const Context& ctx, const JID& jid) const;

  // When this client last issued its token to `jid`; zero when not known.
  Time GetSenderTimestamp(const JID& jid) const;
  void SetSenderTimestamp(const JID& jid, Time time);
  // Takes a persisted sender time into memory when none is there yet and it is still valid.
  // Returns whether a time is held for `jid` afterwards.
  bool ValidateAndSetSenderTimestamp(const JID& jid, Time stored);

  // The contact's token to attach to a one-to-one message, when one is stored and fresh. Also
  // prunes expired tokens from the store, at most once a day.
  Result<std::optional<Bytes>> EnsureToken(const Context& ctx, const JID& contact);

  // Removes expired tokens from the store in the background, unless that ran in the last 24 hours
  // or is running.
  void DeleteExpiredTokens();

  // Asks the service to give `contact` the account's token as of `time`.
  Result<Node> IssueToken(const Context& ctx, const JID& contact, Time time);
  // IssueToken in the background, recording the time in memory and with the stored token.
  void IssueTokenAndSave(const JID& contact, Time time);

  // What follows a one-to-one message that was sent: a fresh token for the recipient when due.
  void AfterDirectSend(const Context& ctx, const JID& recipient);

  // Waits until no background work is queued or running; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx);

 private:
  void CleanupSenderTimestamps();  // requires sender_mutex_
  void Prune(const Context& ctx);
  // The work of IssueTokenAndSave's task.
  void IssueAndSave(const Context& ctx, const JID& jid, Time time);

  PrivacyTokenStore& store_;
  LIDStore* const lids_;
  const SendQuery send_query_;
  const BackgroundContext background_;
  const Logger log_;
  const Clock& clock_;

  mutable std::mutex sender_mutex_;
  std::map<JID, Time> sender_timestamps_;  // guarded by sender_mutex_
  Time last_sender_cleanup_;               // guarded by sender_mutex_

  // Held from the start of a prune until its task ends, so that no two run.
  std::atomic<bool> pruning_{false};
  std::atomic<std::int64_t> last_prune_unix_{0};

  WorkerPool workers_;  // last: its tasks use everything above
};

}  // namespace ostrel::tamsel
