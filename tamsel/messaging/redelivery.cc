#include "tamsel/messaging/redelivery.h"

#include <algorithm>

namespace ostrel::tamsel {

Redelivery::Redelivery(std::function<bool()> reconnect, std::function<Duration()> first_wait,
                       Logger log)
    : reconnect_(std::move(reconnect)), first_wait_(std::move(first_wait)), log_(std::move(log)) {}

Redelivery::~Redelivery() { tasks_.Stop(); }

void Redelivery::LeftUnacknowledged(const std::string& id) {
  std::uint64_t round = 0;
  Duration wait = first_wait_();
  {
    const std::lock_guard lock(mutex_);
    ++left_;
    if (waiting_) return;
    for (int i = 0; i < reconnections_ && wait < kMaxWait; ++i) wait *= 2;
    wait = std::min(wait, kMaxWait);
    waiting_ = true;
    round = ++round_;
  }
  log_.Debugf("Message {} was left unacknowledged; reconnecting in {} unless a login comes first",
              id, FormatDuration(wait));
  if (!tasks_.Spawn("redelivery wait",
                    [this, round, wait](const Context& ctx) { Wait(ctx, round, wait); })) {
    const std::lock_guard lock(mutex_);
    if (round_ == round) waiting_ = false;
  }
}

void Redelivery::Handled() {
  const std::lock_guard lock(mutex_);
  reconnections_ = 0;
}

void Redelivery::LoggedIn() {
  const std::lock_guard lock(mutex_);
  left_ = 0;
  if (waiting_) {
    waiting_ = false;
    ++round_;
    changed_.notify_all();
  }
}

void Redelivery::Wait(const Context& ctx, std::uint64_t round, Duration wait) {
  int left = 0;
  {
    std::unique_lock lock(mutex_);
    // Ends early when a login came first; the client stopping ends it too.
    if (ctx.WithTimeout(wait).Wait(changed_, lock, [&] { return round_ != round; }) || ctx.Done()) {
      return;
    }
    waiting_ = false;
    left = left_;
    // Before the reconnection, whose login may bring messages that are left again at once.
    ++reconnections_;
  }
  if (!reconnect_()) {
    log_.Debugf("Not connected: the messages left unacknowledged ({}) come again at the next login",
                left);
    const std::lock_guard lock(mutex_);
    reconnections_ = std::max(0, reconnections_ - 1);
    return;
  }
  log_.Infof(
      "Reconnected so that the messages left unacknowledged since the last login ({}: their state "
      "could not be stored, or an event handler refused them) are delivered again, which the "
      "service does only at a login",
      left);
}

}  // namespace ostrel::tamsel
