#pragma once

// Where the shared database lives, and the lock file that lets one gateway at a time own it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::gateway {

inline constexpr ErrorKind kErrDataDirLocked{"sqlite data dir lock is held"};

// The detail of a kErrDataDirLocked error.
struct DataDirLockedError {
  std::string lock_path;
  std::int64_t held_by_pid = 0;
};

// Empty: "ostrel" in the user's configuration directory (Application Support on macOS,
// $XDG_CONFIG_HOME or ~/.config elsewhere). A leading "~" stands for the home directory. Anything
// else is made absolute against the working directory. The result is lexically clean.
Result<std::string> ResolveDataDir(std::string_view raw);

// Holds the lock file, which names this process. Release (or destruction) removes the file if it
// still names this process.
class DataDirLock {
 public:
  explicit DataDirLock(std::string path) : path_(std::move(path)) {}
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() { Release(); }

  void Release();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes the lock file at `lock_path`: it appears with this process's identifier already in it, or
// not at all. A file that names a live process fails with kErrDataDirLocked; one that names a dead
// process, or nothing readable, is taken over, by one process at a time, so that of several
// starters exactly one wins. A file that names this process counts as ours.
Result<std::unique_ptr<DataDirLock>> AcquireDataDirLock(const std::string& lock_path);

// The identifier in a lock file, or 0 when it cannot be read as a number.
std::int64_t ReadLockPid(const std::string& lock_path);

// Whether a process of that identifier exists, also one of another user. Identifiers of 0 or less,
// or beyond what the system can name, are not alive.
bool IsProcessAlive(std::int64_t pid);

}  // namespace ostrel::gateway
