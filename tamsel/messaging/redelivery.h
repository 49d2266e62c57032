#pragma once

// Keeps received messages that were left unacknowledged in hand and handles them again on the
// node-handling thread once the store takes writes again, then they are acknowledged as any
// other: no new login, nothing the owner sees. A message is left so when its state could not be
// stored (a full disk, a database busy past its time-out) or an event handler refused it.
//
// While one message of a sender is in hand, every later message of the same sender (by either of
// its addresses) is kept behind it, unhandled: a later message would move the sender's session
// on, past the chain that the earlier one needs once the ratchet has turned a few times. They are
// handled again in their order, at the latest after a wait that doubles while they keep being
// left (up to kMaxWait), and at once when another message was handled meanwhile, which shows the
// store writing again.
//
// What cannot be kept in hand (more than Limits::max_held messages, or messages still left after
// Limits::give_up_after) is let go unacknowledged; the service delivers such messages again only
// at a login, so once nothing is left in hand the connection is dropped for a reconnection, at
// most Limits::max_reconnects times until everything in hand was handled, never when the owner
// turned automatic reconnection off or disconnected since. A login drops everything in hand, since
// it brings every unacknowledged message again; so does a disconnection.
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
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

class Redelivery {
 public:
  static constexpr Duration kMaxWait = 30s;

  struct Limits {
    // Messages in hand at most; a message left beyond is let go.
    std::size_t max_held = 4096;
    // How long the first message in hand may keep being left before all are let go.
    Duration give_up_after = 10min;
    // Reconnections for what was let go, until everything in hand was handled once more.
    int max_reconnects = 3;
  };

  struct Hooks {
    // Queues work on the node-handling thread, behind the nodes already waiting; false when it
    // could not be queued.
    std::function<bool(std::function<void(const Context&)> work)> queue_on_node_thread;
    // Handles a node in hand again on the node-handling thread; if it is left once more, the
    // handler says so through Left.
    std::function<void(const Context& ctx, const Node& node)> handle_again;
    // How many times the owner has disconnected so far.
    std::function<std::uint64_t()> owner_disconnects;
    // Drops the connection for a reconnection and login, unless the owner disconnected since
    // `owner_disconnects`, turned automatic reconnection off, or there is no connection; false
    // when it did not.
    std::function<bool(std::uint64_t owner_disconnects)> reconnect;
    // The first wait before messages in hand are handled again; asked whenever waits start anew.
    std::function<Duration()> first_wait;
  };

  Redelivery(Hooks hooks, Logger log, Limits limits);
  Redelivery(Hooks hooks, Logger log) : Redelivery(std::move(hooks), std::move(log), Limits{}) {}
  ~Redelivery();
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  // On the node-handling thread, for a new node: true when a message of the same sender is in
  // hand, so that this one was taken in hand behind it.
  bool HoldIfBehind(const Node& node, const MessageInfo& info);
  // On the node-handling thread: the message was left unacknowledged.
  void Left(const Node& node, const MessageInfo& info);
  // On the node-handling thread: a message was handled and its state stored.
  void Handled();
  // A login completed, or the connection was closed: what was in hand comes again with the next
  // login; a wait in progress ends.
  void Forget();

  // Messages in hand, and reconnections made since everything in hand was last handled; for
  // tests and diagnostics.
  std::size_t held() const;
  int reconnections() const;

 private:
  struct Held {
    Node node;
    std::string id;
    std::vector<std::string> senders;  // the sender's addresses, as text
    std::chrono::steady_clock::time_point since;
  };

  // On the node-handling thread: handles what is in hand in order, each sender's messages
  // stopping at the first one left again.
  void Replay(const Context& ctx, std::uint64_t epoch);
  // Queues a replay unless one is queued. Requires mutex_.
  void QueueReplayLocked();
  // Starts the wait for the next replay, or for a reconnection, unless one runs. Requires mutex_.
  void ArmLocked();
  void Wait(const Context& ctx);
  bool BehindLocked(const std::vector<std::string>& senders) const;
  // Takes the message in hand, or lets it go when too many are. Requires mutex_.
  bool TakeLocked(const Node& node, const MessageInfo& info, std::vector<std::string> senders);
  static std::vector<std::string> SendersOf(const MessageInfo& info);

  const Hooks hooks_;
  const Logger log_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Held> held_;                // guarded by mutex_; in arrival order
  std::multiset<std::string> senders_;   // guarded by mutex_; of the messages in hand
  bool replaying_ = false;               // guarded by mutex_
  bool left_again_ = false;              // guarded by mutex_; during a replay
  bool replay_queued_ = false;           // guarded by mutex_
  bool waiting_ = false;                 // guarded by mutex_
  bool let_go_ = false;                  // guarded by mutex_; some left messages are not in hand
  std::uint64_t epoch_ = 0;              // guarded by mutex_; Forget starts a new one
  Duration wait_{};                      // guarded by mutex_; the next wait, zero for the first
  int reconnections_ = 0;                // guarded by mutex_
  std::uint64_t owner_disconnects_ = 0;  // guarded by mutex_; when something was let go
  std::chrono::steady_clock::time_point last_replay_;  // guarded by mutex_
  // Expires with this object, for the work it queues on the node-handling thread.
  const std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
  TaskGroup tasks_;  // last: its thread uses everything above
};

}  // namespace ostrel::tamsel
