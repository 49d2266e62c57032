#include "tamsel/messaging/session_locks.h"

#include <algorithm>
#include <utility>

namespace ostrel::tamsel {

SessionLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), held_(std::move(other.held_)) {}

SessionLocks::Guard& SessionLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    owner_ = std::exchange(other.owner_, nullptr);
    held_ = std::move(other.held_);
  }
  return *this;
}

SessionLocks::Guard::~Guard() { Unlock(); }

void SessionLocks::Guard::Unlock() {
  if (owner_ != nullptr) owner_->Release(held_);
  owner_ = nullptr;
  held_.clear();
}

SessionLocks::Guard SessionLocks::Lock(std::vector<std::string> addresses) {
  std::ranges::sort(addresses);
  const auto [first, last] = std::ranges::unique(addresses);
  addresses.erase(first, last);

  Guard guard;
  guard.owner_ = this;
  {
    const std::lock_guard lock(mutex_);
    for (std::string& address : addresses) {
      Entry& entry = entries_[address];
      ++entry.users;
      guard.held_.emplace_back(std::move(address), entry.lock);
    }
  }
  // Taken in sorted order, so two guards over overlapping sets never wait on each other in a
  // circle.
  for (auto& [address, lock] : guard.held_) lock->lock();
  return guard;
}

void SessionLocks::Release(std::vector<std::pair<std::string, std::shared_ptr<std::mutex>>>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) it->second->unlock();
  const std::lock_guard lock(mutex_);
  for (const auto& [address, unused] : held) {
    const auto found = entries_.find(address);
    if (found != entries_.end() && --found->second.users == 0) entries_.erase(found);
  }
}

std::size_t SessionLocks::Size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ostrel::tamsel
