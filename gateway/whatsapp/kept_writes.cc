/*
 * Runs a write on the caller's thread and, if it fails, holds it in memory for a single background
 * task to repeat at a fixed interval. A kind's `order` is taken before `mutex_`, and `mutex_` is
 * never held while a write runs, so a slow write holds up only changes of its own kind.
 * `retrying_` ties callers to the task: a failure starts one when it is false, and each round sets
 * it anew from what still waits.
 */
#include "gateway/whatsapp/kept_writes.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace ostrel::gateway::whatsapp {

KeptWrites::KeptWrites(Logger log, std::string owner_key, std::string owner, Duration interval)
    : log_(std::move(log)),
      owner_key_(std::move(owner_key)),
      owner_(std::move(owner)),
      interval_(interval) {}

KeptWrites::~KeptWrites() { tasks_.Stop(); }

// The reference stays valid after the lock is released because no kind is ever erased from the
// map.
KeptWrites::Kind& KeptWrites::KindOf(std::string_view kind) {
  const std::lock_guard lock(mutex_);
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) found = kinds_.try_emplace(std::string(kind)).first;
  return found->second;
}

Result<void> KeptWrites::Latest(std::string_view kind, std::string_view what,
                                const std::function<Write()>& change) {
  // An empty Write is wrapped in a filled optional, so it still counts as a change and clears what
  // waits.
  return LatestIfChanged(kind, what, [&] { return std::optional<Write>(change()); });
}

Result<void> KeptWrites::LatestIfChanged(std::string_view kind, std::string_view what,
                                         const std::function<std::optional<Write>()>& change) {
  Kind& of = KindOf(kind);
  const std::lock_guard order(of.order);
  std::optional<Write> changed = change();
  if (!changed) return {};
  Write write = std::move(*changed);
  {
    const std::lock_guard lock(mutex_);
    of.latest.reset();
  }
  if (!write) return {};
  Result<void> tried = write(Context());
  if (!tried) {
    const std::lock_guard lock(mutex_);
    of.latest = Kept{std::string(what), std::move(write)};
    RetryLocked();
  }
  return tried;
}

// The first try takes no lock, so callers don't wait for each other; the queue orders only the
// writes that failed.
Result<void> KeptWrites::Each(std::string_view what, Write write) {
  Result<void> tried = write(Context());
  if (!tried) {
    const std::lock_guard lock(mutex_);
    each_.push_back({std::string(what), std::move(write)});
    RetryLocked();
  }
  return tried;
}

bool KeptWrites::Waiting() const {
  const std::lock_guard lock(mutex_);
  if (!each_.empty()) return true;
  for (const auto& [name, kind] : kinds_) {
    if (kind.latest) return true;
  }
  return false;
}

void KeptWrites::Flush(const Context& ctx) {
  // Must come before the loop, since RetryOnce may not run on two threads at once.
  tasks_.Stop();  // its try in progress ends with its context
  while (!ctx.Done() && RetryOnce(ctx) && ctx.Sleep(interval_)) {
  }
  std::size_t dropped = 0;
  {
    const std::lock_guard lock(mutex_);
    dropped = each_.size();
    for (auto& [name, kind] : kinds_) {
      // With two queued writes and one waiting status, the count logged is 3.
      if (kind.latest) ++dropped;
      kind.latest.reset();
    }
    each_.clear();
    retrying_ = false;
  }
  if (dropped > 0) {
    log_.Warn("writes that could not be stored before the stop are dropped",
              {{owner_key_, owner_}, {"count", dropped}});
  }
}

void KeptWrites::RetryLocked() {
  if (retrying_) return;
  // Sleeps first, because the caller's own try has only just failed.
  retrying_ = tasks_.Spawn("kept writes", [this](const Context& ctx) {
    while (ctx.Sleep(interval_) && RetryOnce(ctx)) {
    }
  });
}

bool KeptWrites::RetryOnce(const Context& ctx) {
  std::vector<Kind*> kinds;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [name, kind] : kinds_) kinds.push_back(&kind);
  }
  for (Kind* kind : kinds) {
    // Held by a change whose first try runs now: what it writes replaces what waits anyway, and
    // waiting for it could outlast `ctx`.
    const std::unique_lock order(kind->order, std::try_to_lock);
    if (!order.owns_lock()) continue;
    std::optional<Kept> kept;
    {
      const std::lock_guard lock(mutex_);
      // Copied, not moved out, so that a failed try leaves it waiting for the next round.
      kept = kind->latest;
    }
    // Under the kind's lock, nothing newer of the kind can have come meanwhile.
    if (kept && kept->write(ctx)) {
      {
        const std::lock_guard lock(mutex_);
        kind->latest.reset();
      }
      Stored(kept->what);
    }
  }
  // Only this task takes from the front, so the front stays the one it tries.
  while (true) {
    std::optional<Kept> front;
    {
      const std::lock_guard lock(mutex_);
      if (!each_.empty()) front = each_.front();
    }
    // The first failure ends the round for the queue: if "sent 1" fails, "sent 2" is not tried
    // before it.
    if (!front || !front->write(ctx)) break;
    {
      const std::lock_guard lock(mutex_);
      each_.pop_front();
    }
    Stored(front->what);
  }
  // Decided under the lock that a new failure takes, so that one from now on starts a task of its
  // own.
  const std::lock_guard lock(mutex_);
  retrying_ = !each_.empty();
  for (const auto& [name, kind] : kinds_) retrying_ = retrying_ || kind.latest.has_value();
  return retrying_;
}

// Reached only from RetryOnce, so a write stored at its first try logs nothing.
void KeptWrites::Stored(const std::string& what) const {
  log_.Info(fmt::format("{} stored once the database wrote again", what), {{owner_key_, owner_}});
}

std::optional<std::string> ChannelKeep::Device() const {
  const std::lock_guard lock(mutex_);
  return device_;
}

// Changes only the value in memory; storing the record is a separate write through `writes()`.
void ChannelKeep::SetDevice(const std::string& device) {
  const std::lock_guard lock(mutex_);
  device_ = device;
}

}  // namespace ostrel::gateway::whatsapp
