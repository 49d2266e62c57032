#include "tamsel/messaging/redelivery.h"

#include <algorithm>

namespace ostrel::tamsel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A message taken in hand behind another starts a pass at once, but not more often than this:
// while the store still fails, each pass costs one failing attempt per sender.
constexpr Duration kMinReplayGap = 250ms;

// Refusals with other messages taken before each before a message counts as refused for good:
// once the store writes again after an outage, a few attempts may still meet its last contention.
constexpr int kRefusalsBesideTaken = 3;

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

bool Redelivery::IsLetGoLocked(const std::vector<std::string>& senders) const {
  return std::ranges::any_of(senders,
                             [&](const std::string& sender) { return let_go_.contains(sender); });
}

bool Redelivery::HasWorkLocked() const {
  return std::ranges::any_of(held_, [](const Held& held) { return !held.awaiting; });
}

std::deque<Redelivery::Held>::iterator Redelivery::FindLocked(std::uint64_t seq) {
  return std::ranges::find(held_, seq, &Held::seq);
}

void Redelivery::AddSendersLocked(const std::vector<std::string>& senders) {
  for (const std::string& sender : senders) senders_.insert(sender);
}

void Redelivery::RemoveSendersLocked(const std::vector<std::string>& senders) {
  for (const std::string& sender : senders) {
    if (const auto found = senders_.find(sender); found != senders_.end()) senders_.erase(found);
  }
}

void Redelivery::LetGoLocked(const std::vector<std::string>& senders, bool barrier) {
  if (!let_go_any_) owner_disconnects_ = hooks_.owner_disconnects();
  let_go_any_ = true;
  if (barrier) let_go_.insert(senders.begin(), senders.end());
}

Redelivery::Held* Redelivery::TakeLocked(const Node& node, const MessageInfo& info,
                                         std::vector<std::string> senders) {
  if (held_.size() >= limits_.max_held) {
    log_.Warnf("Too many messages in hand: {} from {} is left for the next login", info.id,
               info.source.SourceString());
    LetGoLocked(senders, true);
    return nullptr;
  }
  AddSendersLocked(senders);
  held_.push_back({.node = node,
                   .id = info.id,
                   .senders = std::move(senders),
                   .since = SteadyClock::now(),
                   .seq = next_seq_++});
  return &held_.back();
}

void Redelivery::TriedInPassLocked(Held& held) {
  held.pass = pass_;
  if (held.barrier) blocked_.insert(held.senders.begin(), held.senders.end());
}

bool Redelivery::HoldIfBehind(const Node& node, const MessageInfo& info) {
  std::vector<std::string> senders = SendersOf(info);
  const std::lock_guard lock(mutex_);
  if (current_thread_ == std::this_thread::get_id()) return CurrentBehindLocked(senders);
  if (IsLetGoLocked(senders)) {
    // Handled now, it would move the session on past the messages let go before it. An address
    // of its sender that it names and the store could not keep is known nowhere else: a later
    // message under that address alone waits behind it as well.
    let_go_.insert(senders.begin(), senders.end());
    log_.Debugf("Message {} from {} is left for the next login behind earlier ones let go", info.id,
                info.source.SourceString());
    return true;
  }
  if (!BehindLocked(senders)) return false;
  if (Held* held = TakeLocked(node, info, std::move(senders))) {
    // Not looked at yet: a pass that runs reaches it after the earlier ones.
    held->handled_before = false;
    log_.Debugf("Message {} from {} waits behind an earlier one of the same sender", info.id,
                info.source.SourceString());
  }
  QueueReplayLocked();
  return true;
}

bool Redelivery::CurrentBehindLocked(const std::vector<std::string>& senders) {
  const auto found = FindLocked(current_seq_);
  if (found == held_.end()) return false;
  // Kept under the addresses known when it was left, which may have been one of the two. Under an
  // address it did not know it was behind nothing, but what was let go under it may be earlier.
  std::vector<std::string> learned;
  for (const std::string& sender : senders) {
    if (std::ranges::find(found->senders, sender) != found->senders.end()) continue;
    found->senders.push_back(sender);
    learned.push_back(sender);
    if (found->barrier) senders_.insert(sender);
  }
  const bool behind =
      IsLetGoLocked(learned) || std::ranges::any_of(found->senders, [&](const std::string& sender) {
        return blocked_.contains(sender);
      });
  if (behind) {
    log_.Debugf("Message {} from {} waits behind an earlier one of the same sender", found->id,
                found->senders.front());
    current_behind_ = true;
  }
  return behind;
}

void Redelivery::Left(const Node& node, const MessageInfo& info, LeftBecause why) {
  std::vector<std::string> senders = SendersOf(info);
  const Duration first = hooks_.first_wait();
  const std::lock_guard lock(mutex_);
  if (current_thread_ == std::this_thread::get_id()) {
    // The message being handled again: it stays where it is in hand.
    if (current_seq_ != 0) {
      current_left_ = true;
      current_why_ = why;
    }
    return;
  }
  if (between_logins_) {
    // Handled for a connection that has gone: the next login brings it again, and with it what
    // its sender wrote after it.
    log_.Debugf("Message {} from {} is left for the next login", info.id,
                info.source.SourceString());
    let_go_.insert(senders.begin(), senders.end());
    return;
  }
  if (!HasWorkLocked()) wait_ = first;
  if (Held* held = TakeLocked(node, info, std::move(senders))) {
    // Its first try: nothing counts toward a refusal for good before its second.
    held->why = why;
    held->taken_at_try = taken_;
    held->handled_before = why != LeftBecause::kSenderUnread;
    // Just handled, as a pass that runs would have tried it: not again in that pass, whose
    // later tries must not take its sender's next messages past it.
    if (replaying_) TriedInPassLocked(*held);
    log_.Debugf("Message {} is kept in hand, to be handled again in {} at the latest", info.id,
                FormatDuration(wait_));
  }
  ArmLocked();
}

void Redelivery::Handled() {
  const std::lock_guard lock(mutex_);
  ++taken_;
  if (!replaying_ && HasWorkLocked()) QueueReplayLocked();
}

void Redelivery::TriedLocked(Held& held, LeftBecause why) {
  const bool beside_taken = held.taken_at_try && *held.taken_at_try != taken_;
  if (why != LeftBecause::kSenderUnread) held.handled_before = true;
  held.taken_at_try = taken_;
  held.why = why;
  held.last_refused_beside_taken = why == LeftBecause::kRefused && beside_taken;
  if (why != LeftBecause::kRefused) {
    // Whatever its handler did before, the store had its part now.
    held.refused_beside_taken = 0;
    return;
  }
  if (!beside_taken) return;  // nothing shows that the handler takes others
  if (held.refused_beside_taken++ == 0) held.refused_since = SteadyClock::now();
}

bool Redelivery::RefusedForGoodLocked(const Held& held, SteadyClock::time_point now) const {
  // Others still being taken at its last try, as they were at a few before it.
  return !held.awaiting && held.why == LeftBecause::kRefused && held.last_refused_beside_taken &&
         held.refused_beside_taken >= kRefusalsBesideTaken &&
         now - held.refused_since > limits_.give_up_after;
}

Redelivery::Ticket Redelivery::Defer(const Node& node, const MessageInfo& info) {
  std::vector<std::string> senders = SendersOf(info);
  const std::lock_guard lock(mutex_);
  if (current_thread_ == std::this_thread::get_id()) {
    const auto found = FindLocked(current_seq_);
    if (found == held_.end()) return {.epoch = epoch_, .senders = std::move(senders)};
    found->awaiting = true;
    if (found->barrier) RemoveSendersLocked(found->senders);
    found->barrier = false;
    return {.epoch = epoch_, .seq = found->seq, .senders = found->senders};
  }
  if (held_.size() >= limits_.max_held) {
    // Requested all the same; only if that fails is it let go.
    return {.epoch = epoch_, .senders = std::move(senders)};
  }
  Held* held = TakeLocked(node, info, senders);
  held->awaiting = true;
  held->barrier = false;
  RemoveSendersLocked(held->senders);
  return {.epoch = epoch_, .seq = held->seq, .senders = std::move(senders)};
}

void Redelivery::Resolve(const Ticket& ticket, bool left) {
  const Duration first = left ? hooks_.first_wait() : Duration{};
  const std::lock_guard lock(mutex_);
  if (ticket.epoch != epoch_) return;  // the login that began since brings it again
  const auto found = FindLocked(ticket.seq);
  if (found == held_.end() || !found->awaiting) {
    if (left && ticket.seq == 0) {  // it found no room in hand
      log_.Warnf("Too many messages in hand: a placeholder from {} is left for the next login",
                 ticket.senders.front());
      LetGoLocked(ticket.senders, false);
      ArmLocked();
    }
    return;
  }
  found->awaiting = false;
  if (!left) {
    held_.erase(found);
    changed_.notify_all();
    // What it waited for works again: what is in hand is tried at once.
    if (!replaying_ && HasWorkLocked()) QueueReplayLocked();
    return;
  }
  if (found->seq == current_seq_) {
    // Told before its handling returned, which counts the try.
    current_left_ = true;
    current_why_ = LeftBecause::kStoreFailed;
    return;
  }
  // A request that could not be made: no refusal of a handler.
  TriedLocked(*found, LeftBecause::kStoreFailed);
  if (replaying_) {
    TriedInPassLocked(*found);
  } else {
    // Its request failed after the pass that made it ended: it counts as that pass's attempt,
    // toward the give-up as any message left again.
    GiveUpLocked();
  }
  if (wait_ <= Duration{}) wait_ = first;
  ArmLocked();
}

void Redelivery::ForgetLocked() {
  ++epoch_;
  held_.clear();
  senders_.clear();
  let_go_.clear();
  let_go_any_ = false;
  replaying_ = false;
  replay_queued_ = false;
  blocked_.clear();
  current_seq_ = 0;
  reconnect_refused_ = false;
  wait_ = {};
  changed_.notify_all();
}

void Redelivery::Forget() {
  const std::lock_guard lock(mutex_);
  // The old connection's nodes still queued are handled before the next login's: none may
  // overtake what its sender had in hand or let go, which that login brings again first.
  std::set<std::string> behind = std::move(let_go_);
  for (const Held& held : held_) {
    if (held.barrier) behind.insert(held.senders.begin(), held.senders.end());
  }
  ForgetLocked();
  let_go_ = std::move(behind);  // with no reconnection for it: a login is the owner's to make
  between_logins_ = true;
  // Whoever closed the connection, the next login is not the one asked for here.
  reconnect_requested_ = false;
}

void Redelivery::LoggedIn() {
  const std::lock_guard lock(mutex_);
  ForgetLocked();
  between_logins_ = false;
  if (!reconnect_requested_) reconnections_ = 0;
  reconnect_requested_ = false;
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
  if (!QueueStepLocked()) ArmLocked();
}

bool Redelivery::QueueStepLocked() {
  const std::uint64_t epoch = epoch_;
  // The queue may outlive this object; what it holds then does nothing.
  replay_queued_ = hooks_.queue_on_node_thread(
      [this, alive = std::weak_ptr<const int>(alive_), epoch](const Context& ctx) {
        if (alive.lock()) ReplayStep(ctx, epoch);
      });
  return replay_queued_;
}

void Redelivery::ArmLocked() {
  if (waiting_) {
    changed_.notify_all();
    return;
  }
  waiting_ = tasks_.Spawn("redelivery wait", [this](const Context& ctx) { Wait(ctx); });
}

void Redelivery::ReplayStep(const Context& ctx, std::uint64_t epoch) {
  Node node;
  bool handled_before = true;
  std::uint64_t seq = 0;
  {
    const std::lock_guard lock(mutex_);
    if (epoch != epoch_) return;
    replay_queued_ = false;
    if (!replaying_) {
      replaying_ = true;
      ++pass_;
      blocked_.clear();
      handled_in_pass_ = 0;
      last_replay_ = SteadyClock::now();
    }
    auto next = held_.begin();
    for (; next != held_.end(); ++next) {
      if (next->awaiting || next->pass == pass_) continue;
      const bool behind = std::ranges::any_of(
          next->senders, [&](const std::string& sender) { return blocked_.contains(sender); });
      if (!behind) break;
      // Waiting, it holds back the later messages under its other address too.
      if (next->barrier) blocked_.insert(next->senders.begin(), next->senders.end());
    }
    if (next == held_.end() || ctx.Done()) {
      FinishPassLocked();
      return;
    }
    node = next->node;
    handled_before = next->handled_before;
    seq = next->seq;
    current_seq_ = seq;
    current_thread_ = std::this_thread::get_id();
    current_left_ = false;
    current_behind_ = false;
  }
  const Result<void> ran = CatchExceptions([&] { hooks_.handle_again(ctx, node, handled_before); });
  if (!ran) log_.Errorf("Handling a message in hand again failed: {}", ran.error());

  const std::lock_guard lock(mutex_);
  if (current_thread_ == std::this_thread::get_id()) current_thread_.reset();
  if (epoch != epoch_) return;  // forgotten meanwhile
  current_seq_ = 0;
  const auto found = FindLocked(seq);
  if (found == held_.end()) {
    ++handled_in_pass_;  // deferred, and done already
  } else if (!ran || current_left_ || current_behind_) {
    // Kept, and with it every later message of its sender in this pass. One kept behind an
    // earlier message was not tried.
    if (!current_behind_) TriedLocked(*found, ran ? current_why_ : LeftBecause::kRefused);
    TriedInPassLocked(*found);
  } else if (!found->awaiting) {
    if (found->barrier) RemoveSendersLocked(found->senders);
    held_.erase(found);
    ++handled_in_pass_;
    ++taken_;
    // The store writes again: what is let go may be reconnected for anew.
    reconnections_ = 0;
  }
  if (!QueueStepLocked()) FinishPassLocked();
}

void Redelivery::FinishPassLocked() {
  replaying_ = false;
  replay_queued_ = false;
  changed_.notify_all();
  if (handled_in_pass_ > 0) {
    log_.Infof("Handled {} messages again that were left unacknowledged", handled_in_pass_);
  }
  GiveUpLocked();
  // A placeholder awaiting its request is still in hand: should the request fail, the next
  // attempt waits longer, as for any message left again.
  if (held_.empty()) {
    wait_ = {};
  } else {
    wait_ = wait_ <= Duration{} ? hooks_.first_wait() : std::min(wait_ * 2, limits_.max_wait);
  }
  if (HasWorkLocked() || let_go_any_) ArmLocked();
}

void Redelivery::GiveUpLocked() {
  const auto now = SteadyClock::now();
  const auto too_long = [&](const Held& held) {
    return !held.awaiting && now - held.since > limits_.give_up_after;
  };
  // Refused by its handler while the others are taken: it is this message that cannot be taken.
  // It goes on its own, and no reconnection is made for it.
  for (auto it = held_.begin(); it != held_.end();) {
    if (!RefusedForGoodLocked(*it, now)) {
      ++it;
      continue;
    }
    log_.Warnf(
        "Message {} from {} is still refused after {} while others are taken; it is left "
        "unacknowledged for the next login, and its sender's later messages are taken",
        it->id, it->senders.front(), FormatDuration(limits_.give_up_after));
    if (it->barrier) RemoveSendersLocked(it->senders);
    it = held_.erase(it);
    changed_.notify_all();
  }
  // Refused while others are taken, since its try before or its last: a reconnection would not
  // help it, and it is being judged.
  const auto judged = [&](const Held& held) {
    return held.why == LeftBecause::kRefused &&
           (held.refused_beside_taken > 0 || held.taken_at_try != taken_);
  };
  // Only what was tried counts: a message kept behind another has not been left yet.
  const auto oldest = std::ranges::find_if(held_, [&](const Held& held) {
    return !held.awaiting && held.taken_at_try && !judged(held);
  });
  const bool reconnections_left = !reconnect_refused_ && reconnections_ < limits_.max_reconnects;
  const bool reconnect = reconnections_left && (!hooks_.may_reconnect || hooks_.may_reconnect());
  if (reconnections_left && oldest != held_.end() && too_long(*oldest)) {
    // With no reconnection to bring them again, only what holds no sender's later messages back
    // goes: the rest would wait for a login nobody makes, while the store may take it here.
    std::size_t count = 0;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->awaiting || (it->barrier && !reconnect)) {
        ++it;
        continue;
      }
      if (it->barrier) RemoveSendersLocked(it->senders);
      LetGoLocked(it->senders, it->barrier);
      it = held_.erase(it);
      ++count;
    }
    if (count > 0) {
      log_.Warnf(
          "Letting go of {} messages still left unacknowledged after {}; they come again at "
          "the next login",
          count, FormatDuration(limits_.give_up_after));
    }
    if (reconnect) return;
  }
  // No reconnection comes for a message that a handler refused this long, so it no longer holds
  // its sender's later messages back. Tried after it, in order, a later one that is taken shows
  // whether the handler or this message is at fault. One that the store could not take keeps
  // them behind it: the store takes them in their order once it writes again.
  for (Held& held : held_) {
    if (!too_long(held) || !held.barrier || held.why != LeftBecause::kRefused ||
        (reconnect && !judged(held))) {
      continue;
    }
    log_.Warnf("Message {} from {} is still left after {}; its sender's later messages are tried",
               held.id, held.senders.front(), FormatDuration(limits_.give_up_after));
    RemoveSendersLocked(held.senders);
    held.barrier = false;
  }
}

void Redelivery::Wait(const Context& ctx) {
  std::unique_lock lock(mutex_);
  while (!ctx.Done()) {
    const std::uint64_t seen = epoch_;
    if (HasWorkLocked()) {
      // Until the wait has passed; a pass queued meanwhile makes this one needless.
      const Duration wait = wait_ > Duration{} ? wait_ : hooks_.first_wait();
      (void)ctx.WithTimeout(wait).Wait(changed_, lock, [&] {
        return epoch_ != seen || !HasWorkLocked() || replay_queued_ || replaying_;
      });
      if (ctx.Done()) break;
      if (epoch_ != seen) continue;
      if (HasWorkLocked() && !replay_queued_ && !replaying_) {
        last_replay_ = {};
        QueueReplayLocked();
      }
      (void)ctx.Wait(changed_, lock,
                     [&] { return epoch_ != seen || (!replay_queued_ && !replaying_); });
      continue;
    }
    if (!let_go_any_ || reconnect_refused_ || reconnections_ >= limits_.max_reconnects) break;
    Duration wait = hooks_.first_wait();
    for (int i = 0; i < reconnections_ && wait < limits_.max_reconnect_wait; ++i) wait *= 2;
    wait = std::min(wait, limits_.max_reconnect_wait);
    log_.Debugf(
        "Messages were left unacknowledged that are not in hand; reconnecting in {} unless a "
        "login comes first",
        FormatDuration(wait));
    (void)ctx.WithTimeout(wait).Wait(changed_, lock,
                                     [&] { return epoch_ != seen || HasWorkLocked(); });
    if (ctx.Done()) break;
    if (epoch_ != seen || HasWorkLocked()) continue;
    ++reconnections_;
    // An earlier request's login may still come; a refusal now must not make it the owner's.
    const bool requested_before = reconnect_requested_;
    reconnect_requested_ = true;
    const std::uint64_t owner_disconnects = owner_disconnects_;
    lock.unlock();
    const bool reconnected = hooks_.reconnect(owner_disconnects);
    lock.lock();
    if (reconnected) {
      log_.Infof(
          "Reconnected so that the messages left unacknowledged and not kept in hand are "
          "delivered again, which the service does only at a login");
      // The disconnection forgets what was let go; until then it is not reconnected for again.
      (void)ctx.WithTimeout(limits_.max_reconnect_wait).Wait(changed_, lock, [&] {
        return epoch_ != seen;
      });
    } else {
      log_.Infof(
          "Not reconnecting for the messages left unacknowledged: they come again at the next "
          "login");
      reconnections_ = std::max(0, reconnections_ - 1);
      // A disconnection or login since has settled both already.
      if (epoch_ == seen) {
        reconnect_requested_ = requested_before;
        // Nothing more is let go for a reconnection that would not come.
        reconnect_refused_ = true;
      }
    }
  }
  waiting_ = false;
  changed_.notify_all();
}

}  // namespace ostrel::tamsel
