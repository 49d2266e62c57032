#include "tamsel/messaging/redelivery.h"

#include <algorithm>

namespace ostrel::tamsel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A message taken in hand behind another starts a replay at once, but not more often than this:
// while the store still fails, each replay costs one failing attempt per sender.
constexpr Duration kMinReplayGap = 250ms;
constexpr Duration kMaxReconnectWait = 5min;

}  // namespace

Redelivery::Redelivery(Hooks hooks, Logger log, Limits limits)
    : hooks_(std::move(hooks)), log_(std::move(log)), limits_(limits) {}

Redelivery::~Redelivery() { tasks_.Stop(); }

std::vector<std::string> Redelivery::SendersOf(const MessageInfo& info) {
  std::vector<std::string> senders{info.source.sender.String()};
  if (!info.source.sender_alt.IsEmpty()) senders.push_back(info.source.sender_alt.String());
  return senders;
}

bool Redelivery::BehindLocked(const std::vector<std::string>& senders) const {
  return std::ranges::any_of(senders,
                             [&](const std::string& sender) { return senders_.contains(sender); });
}

bool Redelivery::TakeLocked(const Node& node, const MessageInfo& info,
                            std::vector<std::string> senders) {
  if (held_.size() >= limits_.max_held) {
    log_.Warnf("Too many messages in hand: {} from {} is left for the next login", info.id,
               info.source.SourceString());
    if (!let_go_) owner_disconnects_ = hooks_.owner_disconnects();
    let_go_ = true;
    return false;
  }
  for (const std::string& sender : senders) senders_.insert(sender);
  held_.push_back(
      {.node = node, .id = info.id, .senders = std::move(senders), .since = SteadyClock::now()});
  return true;
}

bool Redelivery::HoldIfBehind(const Node& node, const MessageInfo& info) {
  std::vector<std::string> senders = SendersOf(info);
  const std::lock_guard lock(mutex_);
  if (replaying_ || !BehindLocked(senders)) return false;
  if (TakeLocked(node, info, std::move(senders))) {
    log_.Debugf("Message {} from {} waits behind an earlier one of the same sender", info.id,
                info.source.SourceString());
  }
  QueueReplayLocked();
  return true;
}

void Redelivery::Left(const Node& node, const MessageInfo& info) {
  std::vector<std::string> senders = SendersOf(info);
  const Duration first = hooks_.first_wait();
  const std::lock_guard lock(mutex_);
  if (replaying_) {
    left_again_ = true;
    return;
  }
  if (held_.empty()) wait_ = first;
  if (TakeLocked(node, info, std::move(senders))) {
    log_.Debugf("Message {} is kept in hand, to be handled again in {} at the latest", info.id,
                FormatDuration(wait_));
  }
  ArmLocked();
}

void Redelivery::Handled() {
  const std::lock_guard lock(mutex_);
  if (!replaying_ && !held_.empty()) QueueReplayLocked();
}

void Redelivery::Forget() {
  const std::lock_guard lock(mutex_);
  ++epoch_;
  held_.clear();
  senders_.clear();
  let_go_ = false;
  replay_queued_ = false;
  wait_ = {};
  changed_.notify_all();
}

std::size_t Redelivery::held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

int Redelivery::reconnections() const {
  const std::lock_guard lock(mutex_);
  return reconnections_;
}

void Redelivery::QueueReplayLocked() {
  if (replay_queued_ || replaying_) return;
  if (SteadyClock::now() - last_replay_ < kMinReplayGap) {
    ArmLocked();  // the wait brings it
    return;
  }
  const std::uint64_t epoch = epoch_;
  // The queue may outlive this object; what it holds then does nothing.
  replay_queued_ = hooks_.queue_on_node_thread(
      [this, alive = std::weak_ptr<const int>(alive_), epoch](const Context& ctx) {
        if (alive.lock()) Replay(ctx, epoch);
      });
  if (!replay_queued_) ArmLocked();
}

void Redelivery::ArmLocked() {
  if (waiting_) {
    changed_.notify_all();
    return;
  }
  waiting_ = tasks_.Spawn("redelivery wait", [this](const Context& ctx) { Wait(ctx); });
}

void Redelivery::Replay(const Context& ctx, std::uint64_t epoch) {
  std::deque<Held> work;
  {
    const std::lock_guard lock(mutex_);
    if (epoch != epoch_) return;
    replay_queued_ = false;
    replaying_ = true;
    last_replay_ = SteadyClock::now();
    work.swap(held_);
    senders_.clear();
  }
  std::deque<Held> kept;
  std::set<std::string> blocked;
  std::size_t handled = 0;
  for (Held& held : work) {
    const bool behind = std::ranges::any_of(
        held.senders, [&](const std::string& sender) { return blocked.contains(sender); });
    if (!behind && !ctx.Done()) {
      {
        const std::lock_guard lock(mutex_);
        left_again_ = false;
      }
      hooks_.handle_again(ctx, held.node);
      bool again = false;
      {
        const std::lock_guard lock(mutex_);
        again = left_again_;
      }
      if (!again) {
        ++handled;
        continue;
      }
    }
    blocked.insert(held.senders.begin(), held.senders.end());
    kept.push_back(std::move(held));
  }
  if (handled > 0) log_.Infof("Handled {} messages again that were left unacknowledged", handled);

  const std::lock_guard lock(mutex_);
  replaying_ = false;
  changed_.notify_all();
  if (epoch != epoch_) return;
  if (!kept.empty() && SteadyClock::now() - kept.front().since > limits_.give_up_after) {
    log_.Warnf(
        "Letting go of {} messages still left unacknowledged after {}; they come again at "
        "the next login",
        kept.size(), FormatDuration(limits_.give_up_after));
    if (!let_go_) owner_disconnects_ = hooks_.owner_disconnects();
    let_go_ = true;
    kept.clear();
  }
  held_ = std::move(kept);
  for (const Held& held : held_) senders_.insert(held.senders.begin(), held.senders.end());
  if (held_.empty()) {
    wait_ = {};
    if (!let_go_) reconnections_ = 0;
  } else {
    wait_ = wait_ <= Duration{} ? hooks_.first_wait() : std::min(wait_ * 2, kMaxWait);
  }
  if (!held_.empty() || let_go_) ArmLocked();
}

void Redelivery::Wait(const Context& ctx) {
  std::unique_lock lock(mutex_);
  while (!ctx.Done()) {
    const std::uint64_t seen = epoch_;
    if (!held_.empty()) {
      // Until the wait has passed; a replay queued meanwhile makes this one needless.
      const Duration wait = wait_ > Duration{} ? wait_ : hooks_.first_wait();
      (void)ctx.WithTimeout(wait).Wait(changed_, lock, [&] {
        return epoch_ != seen || held_.empty() || replay_queued_ || replaying_;
      });
      if (ctx.Done()) break;
      if (epoch_ != seen) continue;
      if (!held_.empty() && !replay_queued_ && !replaying_) {
        last_replay_ = {};
        QueueReplayLocked();
      }
      (void)ctx.Wait(changed_, lock,
                     [&] { return epoch_ != seen || (!replay_queued_ && !replaying_); });
      continue;
    }
    if (!let_go_ || reconnections_ >= limits_.max_reconnects) break;
    Duration wait = hooks_.first_wait();
    for (int i = 0; i < reconnections_ && wait < kMaxReconnectWait; ++i) wait *= 2;
    wait = std::min(wait, kMaxReconnectWait);
    log_.Debugf(
        "Messages were left unacknowledged that are not in hand; reconnecting in {} unless a "
        "login comes first",
        FormatDuration(wait));
    (void)ctx.WithTimeout(wait).Wait(changed_, lock,
                                     [&] { return epoch_ != seen || !held_.empty(); });
    if (ctx.Done()) break;
    if (epoch_ != seen || !held_.empty()) continue;
    ++reconnections_;
    let_go_ = false;
    const std::uint64_t owner_disconnects = owner_disconnects_;
    lock.unlock();
    const bool reconnected = hooks_.reconnect(owner_disconnects);
    lock.lock();
    if (reconnected) {
      log_.Infof(
          "Reconnected so that the messages left unacknowledged and not kept in hand are "
          "delivered again, which the service does only at a login");
    } else {
      log_.Infof(
          "Not reconnecting for the messages left unacknowledged: they come again at the next "
          "login");
      reconnections_ = std::max(0, reconnections_ - 1);
    }
  }
  waiting_ = false;
  changed_.notify_all();
}

}  // namespace ostrel::tamsel
