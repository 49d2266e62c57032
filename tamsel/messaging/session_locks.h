#pragma once

// Per-address locks over the Signal state. Every path that loads a session or sender key and
// stores it again (sending, decrypting, answering retries, migrating to a LID) holds the lock of
// that address from the load to the store, so that no ratchet step is lost and no message key
// used twice.
//
// Lock order: the client's send lock first, then these (always taken together, in sorted order,
// by one Lock call), then the database. Network waits, such as fetching pre-keys, happen outside
// them.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::tamsel {

class SessionLocks {
 public:
  // Holds the locks of a set of addresses until destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

    // Releases the locks early.
    void Unlock();

   private:
    friend class SessionLocks;
    SessionLocks* owner_ = nullptr;
    std::vector<std::pair<std::string, std::shared_ptr<std::mutex>>> held_;
  };

  SessionLocks() = default;
  SessionLocks(const SessionLocks&) = delete;
  SessionLocks& operator=(const SessionLocks&) = delete;

  // Waits for and takes the locks of `addresses` (session address texts, or sender-key names),
  // duplicates once, in sorted order. The same thread must not hold a guard of an overlapping
  // set already.
  [[nodiscard]] Guard Lock(std::vector<std::string> addresses);

  // How many addresses have a lock right now; for tests.
  std::size_t Size() const;

 private:
  void Release(std::vector<std::pair<std::string, std::shared_ptr<std::mutex>>>& held);

  mutable std::mutex mutex_;
  // The lock of each address in use, and how many guards hold or wait for it.
  struct Entry {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::size_t users = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace ostrel::tamsel
