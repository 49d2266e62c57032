#pragma once

// Keeps received messages that were left unacknowledged in hand and handles them again on the
// node-handling thread once the store takes writes again, then they are acknowledged as any
// other: no new login, nothing the owner sees. A message is left so when its state could not be
// stored or read (a full disk, a database busy past its time-out) or an event handler refused it,
// and the hand keeps which of the two it was.
//
// While one message of a sender is in hand, every later message of the same sender (by either of
// its addresses) is kept behind it, unhandled: a later message would move the sender's session
// on, past the chain that the earlier one needs once the ratchet has turned a few times. They are
// handled again in their order, one message per turn of the node-handling thread, so that nodes
// that arrive meanwhile are handled between them and never beside them; at the latest after a
// wait that doubles while they keep being left (up to Limits::max_wait), and at once when another
// message was handled meanwhile, which shows the store writing again. A message whose sender's
// other address could not be looked up is matched again once it can be, before it is handled.
//
// A message whose outcome is decided off the node-handling thread (a request to the phone that
// waits for the send slot) stays in hand, awaiting, until Resolve tells it: left, it is handled
// again with the others, its first time in hand kept. Such a message carries nothing a session
// decrypts, so it holds none of its sender's later messages behind it.
//
// What cannot be kept in hand (more than Limits::max_held messages, or messages still left after
// Limits::give_up_after) is let go unacknowledged, and so is every later message of the same
// senders: the service delivers them again, in order, only at a login. Once nothing is left in
// hand the connection is dropped for a reconnection, at most Limits::max_reconnects times until a
// message in hand was handled again or a login came that this did not cause, and never when the
// owner turned automatic reconnection off or disconnected since. Past that many, messages stay in
// hand; one that the store could not take keeps its sender's later ones behind it, while one that
// an event handler refused for Limits::give_up_after no longer holds them back: they are tried
// after it, in order.
//
// Only a handler's refusal can mark a message as one that cannot be taken, and only a refusal
// with other messages taken since its try before counts. A message refused so a few times, the
// first of them Limits::give_up_after ago, is let go on its own, unacknowledged and with no
// reconnection for it, and its sender's later messages are taken. It comes again at the next
// login. So one message refused for good neither holds up its sender nor keeps the link going
// down, while a store that cannot write loses no order: its messages wait, or are let go with
// their reconnection.
//
// A login drops everything in hand, since it brings every unacknowledged message again. So does
// a disconnection, except that until the next login the senders that had messages in hand or let
// go have the rest of theirs let go too: the old connection's nodes still queued must not overtake
// what that login brings first.
//
// Thread-safe. The handling runs on the node-handling thread; destroying it ends a wait in
// progress and waits for its thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

// Why a received message was left unacknowledged.
enum class LeftBecause {
  // Its state could not be stored or read: the store may take it later.
  kStoreFailed,
  // The same before anything of it was looked at: its sender's other address could not be read.
  kSenderUnread,
  // An event handler refused it.
  kRefused,
};

class Redelivery {
 public:
  struct Limits {
    // Messages in hand at most; a message left beyond is let go.
    std::size_t max_held = 4096;
    // How long the first message in hand may keep being left before all are let go.
    Duration give_up_after = 10min;
    // Reconnections for what was let go, until a message in hand was handled again.
    int max_reconnects = 3;
    // The longest wait between two attempts at what is in hand.
    Duration max_wait = 30s;
    // The longest wait before a reconnection for what was let go.
    Duration max_reconnect_wait = 5min;
  };

  struct Hooks {
    // Queues work on the node-handling thread, behind the nodes already waiting; false when it
    // could not be queued.
    std::function<bool(std::function<void(const Context&)> work)> queue_on_node_thread;
    // Handles a node in hand again on the node-handling thread; if it is left once more, the
    // handler says so through Left. `handled_before` is false for a message kept behind another,
    // or left for want of its sender's other address, before it was looked at: what its handling
    // tells the owner is still due.
    std::function<void(const Context& ctx, const Node& node, bool handled_before)> handle_again;
    // How many times the owner has disconnected so far.
    std::function<std::uint64_t()> owner_disconnects;
    // Drops the connection for a reconnection and login, unless the owner disconnected since
    // `owner_disconnects`, turned automatic reconnection off, or there is no connection; false
    // when it did not.
    std::function<bool(std::uint64_t owner_disconnects)> reconnect;
    // The first wait before messages in hand are handled again; asked whenever waits start anew.
    std::function<Duration()> first_wait;
    // Whether `reconnect` would drop the connection at all, the owner's disconnections aside;
    // unset, it would. Asked under the hand's lock, as the first wait is: a plain read.
    std::function<bool()> may_reconnect;
  };

  // A message awaiting its outcome, for Resolve.
  struct Ticket {
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;  // 0: not kept in hand
    std::vector<std::string> senders;
  };

  Redelivery(Hooks hooks, Logger log, Limits limits);
  Redelivery(Hooks hooks, Logger log) : Redelivery(std::move(hooks), std::move(log), Limits{}) {}
  ~Redelivery();
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  // On the node-handling thread, for a new node: true when a message of the same sender is in
  // hand, so that this one was taken in hand behind it, or was let go, so that this one is let go
  // too. A sender is matched by either address in `info`, so the caller names both where they
  // are known, as Left is told them after the LID lookup. One let go so adds the addresses it
  // names to those let go: a later message under any of them is let go too, even when the store
  // could not keep the pair. For the message being handled again,
  // `info` adds the addresses known now to those it is kept under, and true means it stays in
  // hand, untried, since an earlier message of either was left in this pass.
  bool HoldIfBehind(const Node& node, const MessageInfo& info);
  // On the node-handling thread: the message was left unacknowledged.
  void Left(const Node& node, const MessageInfo& info, LeftBecause why);
  // On the node-handling thread: a message was handled and its state stored.
  void Handled();
  // On the node-handling thread, while a message is handled: its outcome comes later, through
  // Resolve with the ticket returned, from any thread. Until then it stays in hand, awaiting.
  Ticket Defer(const Node& node, const MessageInfo& info);
  // The outcome of a deferred message: `left` keeps it in hand to be handled again, else it is
  // done. Nothing when a login or disconnection came since the ticket was given.
  void Resolve(const Ticket& ticket, bool left);
  // The connection was closed: what was in hand comes again with the next login, and until then
  // so does whatever else its senders' messages; a wait in progress ends.
  void Forget();
  // A login completed: as Forget, and reconnections are counted anew unless this login follows
  // the reconnection made for what was let go.
  void LoggedIn();

  // Messages in hand, and reconnections counted now; for tests and diagnostics.
  std::size_t held() const;
  int reconnections() const;

 private:
  struct Held {
    Node node;
    std::string id;
    std::vector<std::string> senders;  // the sender's addresses, as text
    std::chrono::steady_clock::time_point since;
    std::uint64_t seq = 0;
    std::uint64_t pass = 0;      // the last pass that tried it
    bool handled_before = true;  // as told to handle_again
    bool awaiting = false;       // deferred: its outcome is not known yet
    // Whether the sender's later messages wait behind it. Not those deferred: they carry nothing
    // a session decrypts, so nothing after them can move a session past them.
    bool barrier = true;
    LeftBecause why = LeftBecause::kStoreFailed;  // at its last try
    // taken_ at its last try; none before its first: one kept behind another was not tried.
    std::optional<std::uint64_t> taken_at_try;
    // Its tries refused in a row with others taken since the try before, the first of them at
    // `refused_since`, and whether its last try was one.
    int refused_beside_taken = 0;
    std::chrono::steady_clock::time_point refused_since;
    bool last_refused_beside_taken = false;
  };

  // On the node-handling thread: handles the next message in hand that this pass has not tried
  // and whose sender has none left in this pass, then queues itself for the next; the pass ends
  // when none is left to try.
  void ReplayStep(const Context& ctx, std::uint64_t epoch);
  // Ends a pass: lets go what was left too long, sets the next wait. Requires mutex_.
  void FinishPassLocked();
  // What was left too long: sets aside a message that others are taken beside, lets go the rest
  // for a reconnection, or past the last one stops them holding their senders back. Requires
  // mutex_.
  void GiveUpLocked();
  // A try of a message in hand ended with it left for `why`. Requires mutex_.
  void TriedLocked(Held& held, LeftBecause why);
  // Whether a message has been refused for good: by a handler, while others were taken. Requires
  // mutex_.
  bool RefusedForGoodLocked(const Held& held, std::chrono::steady_clock::time_point now) const;
  // For the message being handled again: see HoldIfBehind. Requires mutex_.
  bool CurrentBehindLocked(const std::vector<std::string>& senders);
  // Queues a pass unless one is queued or runs. Requires mutex_.
  void QueueReplayLocked();
  // Queues the next step of the running pass; false when it could not be. Requires mutex_.
  bool QueueStepLocked();
  // Starts the wait for the next pass, or for a reconnection, unless one runs. Requires mutex_.
  void ArmLocked();
  void Wait(const Context& ctx);
  bool BehindLocked(const std::vector<std::string>& senders) const;
  bool IsLetGoLocked(const std::vector<std::string>& senders) const;
  // Whether a message in hand is to be handled again: one not awaiting. Requires mutex_.
  bool HasWorkLocked() const;
  std::deque<Held>::iterator FindLocked(std::uint64_t seq);
  void AddSendersLocked(const std::vector<std::string>& senders);
  void RemoveSendersLocked(const std::vector<std::string>& senders);
  // Lets the message go, and with a barrier every later one of its senders. Requires mutex_.
  void LetGoLocked(const std::vector<std::string>& senders, bool barrier);
  // The running pass has tried the message: it does not try it again, and until the pass ends
  // its sender's later messages wait behind it, like those of a message tried and left. The one
  // way a message counts as tried, so that none is passed over without holding them. Requires
  // mutex_.
  void TriedInPassLocked(Held& held);
  // Takes the message in hand, or lets it go when too many are. Requires mutex_.
  Held* TakeLocked(const Node& node, const MessageInfo& info, std::vector<std::string> senders);
  // What Forget and LoggedIn share. Requires mutex_.
  void ForgetLocked();
  static std::vector<std::string> SendersOf(const MessageInfo& info);

  const Hooks hooks_;
  const Logger log_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Held> held_;               // guarded by mutex_; in arrival order
  std::multiset<std::string> senders_;  // guarded by mutex_; of the messages in hand not awaiting
  bool let_go_any_ = false;             // guarded by mutex_; some left messages are not in hand
  std::set<std::string> let_go_;        // guarded by mutex_; senders whose later ones are let go
  std::uint64_t next_seq_ = 1;          // guarded by mutex_
  bool replaying_ = false;              // guarded by mutex_; a pass runs
  bool replay_queued_ = false;          // guarded by mutex_; its next step, or a new pass
  std::uint64_t pass_ = 0;              // guarded by mutex_
  std::set<std::string> blocked_;       // guarded by mutex_; senders left in this pass, or behind
  std::size_t handled_in_pass_ = 0;     // guarded by mutex_
  std::uint64_t current_seq_ = 0;       // guarded by mutex_; the message being handled again
  std::optional<std::thread::id> current_thread_;  // guarded by mutex_; the thread handling it
  bool current_left_ = false;                      // guarded by mutex_; it was left again
  LeftBecause current_why_ = LeftBecause::kStoreFailed;  // guarded by mutex_; and why
  bool current_behind_ = false;          // guarded by mutex_; it was kept behind, untried
  std::uint64_t taken_ = 0;              // guarded by mutex_; messages taken so far
  bool waiting_ = false;                 // guarded by mutex_
  std::uint64_t epoch_ = 0;              // guarded by mutex_; Forget starts a new one
  Duration wait_{};                      // guarded by mutex_; the next wait, zero for the first
  int reconnections_ = 0;                // guarded by mutex_
  bool reconnect_requested_ = false;     // guarded by mutex_; the next login is of our making
  bool reconnect_refused_ = false;       // guarded by mutex_; until the next login
  bool between_logins_ = false;          // guarded by mutex_; disconnected, not logged in again
  std::uint64_t owner_disconnects_ = 0;  // guarded by mutex_; when something was let go
  std::chrono::steady_clock::time_point last_replay_;  // guarded by mutex_
  // Expires with this object, for the work it queues on the node-handling thread.
  const std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  TaskGroup tasks_;  // last: its thread uses everything above
};

}  // namespace ostrel::tamsel
