#pragma once

// Retry receipts, both ways. Asking: a message that could not be decrypted is answered with a
// retry receipt, with the own keys from the second attempt on. Answering: a retry receipt for a
// message this client sent is answered by encrypting the remembered message again for the one
// device that asked, with a new session when needed.
//
// Each answer runs on a task of its own, as many at once as receipts arrive unless
// SetMaxParallelRetryReceiptHandling limits them; destruction cancels and joins them. The counters
// forget entries that were idle for a day.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/background.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/messaging/session_locks.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel {

class RetryReceipts {
 public:
  static constexpr int kMaxReceiptsSent = 4;
  static constexpr int kMaxAnswersPerDevice = 9;
  static constexpr Duration kRecreateSessionTimeout = 1h;
  static constexpr Duration kIdleEntryLifetime = 24h;

  // The application's last chance to provide a message that is remembered nowhere.
  using GetMessageForRetry = std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(
      const JID& requester, const JID& chat, const std::string& id)>;
  // Asked before each answer goes out, with the end-to-end message as it will be sent again
  // (null for a message application); false cancels the answer.
  using PreRetryCallback =
      std::function<bool(const Receipt& receipt, const std::string& id, int retry_count,
                         const WAWebProtobufsE2E::Message* message)>;

  struct Hooks {
    std::function<Result<void>(const Context& ctx, const Node& node)> send_node;
    // Asks the own phone for a message that could not be decrypted (first attempt only).
    std::function<void(const Context& ctx, const MessageInfo& info)> request_from_phone;
    GetMessageForRetry get_message_for_retry;
    PreRetryCallback pre_retry_callback;
    // The bundles of the devices given, one answer for all and a result per device; unset, the
    // encryptor's own fetch, whose failures are only logged.
    std::function<Result<std::map<JID, Result<PreKeyBundle>>>(const Context& ctx,
                                                              const std::vector<JID>& devices)>
        fetch_prekeys;
  };

  // Everything given must outlive this object; `retry_store` may be empty.
  RetryReceipts(Device& device, RecentMessages& recent, RetryStore retry_store,
                DeviceEncryptor& encryptor, SessionLocks& locks, Hooks hooks,
                BackgroundContext background, Logger log, const Clock& clock = SystemClock());
  ~RetryReceipts();
  RetryReceipts(const RetryReceipts&) = delete;
  RetryReceipts& operator=(const RetryReceipts&) = delete;

  // Asks the sender of `node`, which could not be decrypted, to send it again. Never fails;
  // failures are logged.
  void SendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info,
                        bool force_include_identity);

  // Answers a retry receipt in the background; failures are logged.
  void TryHandleRetryReceipt(const Receipt& receipt, const Node& node);
  // From now on at most `n` answers run at once, the others waiting their turn; 0 or less lifts
  // the limit. Answers already waiting keep the limit they found.
  void SetMaxParallelRetryReceiptHandling(int n);
  // Answers a retry receipt now.
  Result<void> HandleRetryReceipt(const Context& ctx, const Receipt& receipt, const Node& node);

  // Waits until no answer is queued or running; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx) { return workers_.WaitIdle(ctx); }
  // Ends the answers under way and waits for them; later receipts are dropped. Destruction calls
  // it too.
  void Stop() { workers_.Stop(); }

 private:
  friend class DangerousInternalClient;

  struct Counter {
    int count = 0;
    Time touched;
  };
  class ParallelLimit;

  // Adds one to the counter of `key` and returns it, forgetting idle entries now and then.
  // The work of TryHandleRetryReceipt's task: within the parallel limit, failures logged.
  void AnswerInBackground(const Context& ctx, const Receipt& receipt, const Node& node);
  template <typename Key>
  int Increment(std::map<Key, Counter>& counters, const Key& key, int start_at = 0);

  Result<RecentMessage> FindMessage(const Context& ctx, const Receipt& receipt,
                                    const std::string& id);
  // The serialised distribution of the account's own sender key for `chat`, created if need be,
  // for the resend of `id` to `sender`; nothing (and a warning) when it cannot be made.
  std::optional<std::string> OwnSenderKeyDistribution(const Context& ctx, const JID& chat,
                                                      const std::string& id, const JID& sender);
  bool ShouldRecreateSession(const Context& ctx, int retry_count, const JID& device,
                             std::string& reason);
  Result<Node> KeysNode(const Context& ctx);
  // The bundle to start a new session with, when the receipt brings one or the session is due.
  Result<std::optional<PreKeyBundle>> RetryBundle(const Context& ctx, const Node& node,
                                                  const JID& sender, int retry_count);
  // Whether the application cancels the answer; logged when it does.
  bool CancelledByApplication(const Receipt& receipt, const std::string& id, int retry_count,
                              const WAWebProtobufsE2E::Message* message) const;
  AttrMap RetryMessageAttrs(const Node& node, const Receipt& receipt, const std::string& type,
                            const std::string& id, Time timestamp) const;
  // The answer for a remembered message application: version 3, with its franking tag.
  Result<void> AnswerWithApplication(const Context& ctx, const Receipt& receipt, const Node& node,
                                     const WAMsgApplication::MessageApplication& app,
                                     const std::string& id, Time timestamp, int retry_count);

  Device& device_;
  RecentMessages& recent_;
  const RetryStore retry_store_;
  DeviceEncryptor& encryptor_;
  SessionLocks& locks_;
  const Hooks hooks_;
  const BackgroundContext background_;
  const Logger log_;
  const Clock& clock_;

  std::mutex counters_mutex_;
  std::map<std::string, Counter> receipts_sent_;            // guarded by counters_mutex_
  std::map<std::pair<JID, std::string>, Counter> answers_;  // guarded by counters_mutex_
  std::map<JID, Counter> session_recreated_;                // guarded by counters_mutex_
  Time last_prune_;                                         // guarded by counters_mutex_

  std::mutex limit_mutex_;
  std::shared_ptr<ParallelLimit> limit_;  // guarded by limit_mutex_; null: no limit

  WorkerPool workers_;  // last: its tasks use everything above
};

}  // namespace ostrel::tamsel
