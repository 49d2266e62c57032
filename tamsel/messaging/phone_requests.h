#pragma once

// Asks the account's phone to resend a message that this device could not decrypt, at once or
// after a short delay that a successful decryption cancels.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/messaging/background.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

// A request that found no room among those already waiting to be sent: nothing was asked, and
// the caller may ask again later.
inline constexpr ErrorKind kErrTooManyPhoneRequests{"too many requests to the phone pending"};

// Thread-safe. A delayed request costs no thread while it waits: one timer serves them all, and
// the requests themselves go out on a small pool of senders, where an immediate request never
// waits behind a delayed one that is still waiting. A request that cannot be sent is logged.
class PhoneRequests {
 public:
  struct Settings {
    // Delayed requests are made only when this is on, and never in Messenger mode.
    bool automatic_rerequest = false;
    // Asked at each request.
    std::function<bool()> messenger_mode = [] { return false; };
    // The first delay; set_delay changes it.
    Duration delay = 5s;
  };
  // Sends a protocol message to the account's own devices.
  using SendPeerMessage =
      std::function<Result<void>(const Context& ctx, WAWebProtobufsE2E::Message& message)>;

  // Each request runs under `background` as it is when the request is made, and ends with that
  // context: a delayed one whose context ends while it waits is dropped unsent at once.
  // Destruction cancels and joins them all.
  PhoneRequests(SendPeerMessage send, std::function<OwnAddresses()> own, Settings settings,
                BackgroundContext background, Logger log);
  ~PhoneRequests();
  PhoneRequests(const PhoneRequests&) = delete;
  PhoneRequests& operator=(const PhoneRequests&) = delete;

  // Always sends; failures are logged, and returned.
  Result<void> RequestNow(const Context& ctx, const MessageInfo& info);
  // As RequestNow, on a sender of the pool, so that the caller does not wait for the send slot
  // or the answer. `done`, when given, is told the outcome on that sender under the request's
  // context; a request that could not be queued fails with kErrTooManyPhoneRequests, told on the
  // caller's thread.
  using Done = std::function<void(const Context& ctx, const Result<void>& made)>;
  void RequestSoon(const MessageInfo& info, Done done = {});
  // Sends after the delay read now unless cancelled first; one pending request per message id,
  // from now until it was sent or cancelled.
  void RequestLater(const MessageInfo& info);
  // A message that decrypted after all needs no request.
  void Cancel(const std::string& message_id);
  // Cancels every pending request, as a disconnection does.
  void CancelAll();

  // The wait of delayed requests started from now on; those already waiting keep theirs.
  void set_delay(Duration delay) { delay_ = delay; }
  Duration delay() const { return delay_; }

  // Delayed requests waiting or being sent.
  std::size_t pending() const;
  // Waits until no request is pending or being sent; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx);
  // Ends every request, waiting or under way, and waits for their threads; later requests are
  // not made. Destruction calls it too.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    MessageInfo info;
    Clock::time_point due;
    // Ends the request's send too once it is under way.
    std::shared_ptr<CancelScope> scope;
    // Wakes the timer when the scope ends.
    std::shared_ptr<void> on_end;
    bool sending = false;
  };
  // What is erased from pending_ under mutex_ and destroyed after it is released: a scope ended
  // by its destruction would otherwise run callbacks under the lock.
  struct Retiree {
    std::shared_ptr<CancelScope> scope;
    std::shared_ptr<void> on_end;  // destroyed first, so that the scope's end wakes nobody
  };
  using Retired = std::vector<Retiree>;

  // The timer: hands each request to the senders once it is due.
  void RunTimer(const Context& ctx);
  // Sends a due request, unless cancelled meanwhile, and forgets it.
  void SendDue(const MessageInfo& info, const std::shared_ptr<CancelScope>& scope);
  // Drops a waiting request, logging that it was cancelled. Requires mutex_.
  void CancelLocked(std::map<std::string, Pending>::iterator found, Retired& retired);
  // Drops the waiting requests whose context ended. Requires mutex_.
  void DropEndedLocked(Retired& retired);

  const SendPeerMessage send_;
  const std::function<OwnAddresses()> own_;
  const Settings settings_;
  const BackgroundContext background_;
  const Logger log_;
  std::atomic<Duration> delay_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Pending> pending_;                   // guarded by mutex_
  std::set<std::pair<Clock::time_point, std::string>> due_;  // guarded by mutex_; still waiting
  bool timer_running_ = false;                               // guarded by mutex_
  // The context of a waiting request ended. Set from stop callbacks, which may run under mutex_
  // (a scope cancelled there), so it is not guarded by it.
  std::atomic<bool> ended_{false};

  WorkerPool senders_;  // its tasks use everything above
  TaskGroup timer_;     // last: its thread uses everything above, the senders included
};

}  // namespace ostrel::tamsel
