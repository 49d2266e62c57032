#pragma once

// Where the shared database lives, and the lock file that lets one gateway at a time own it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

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

// Holds the lock file, which names this process, with an advisory lock on it for as long as it
// is held: the system drops that lock when the process ends however it ends, so that a file left
// by a killed process is known stale even once its identifier names another process. Release (or
// destruction) removes the file, if it is still the one held, and then drops the advisory lock.
class DataDirLock {
 public:
  // `held`: the open lock file with the advisory lock on it; none for a second lock of this
  // process on a directory it holds already, which leaves the file to the first.
  DataDirLock(std::string path, UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() { Release(); }

  void Release();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd held_;
};

// Takes the lock file at `lock_path`: it appears with this process's identifier already in it and
// the advisory lock already on it, or not at all. A file that a live process holds fails with
// kErrDataDirLocked and the identifier it names; one that nobody holds (its process ended) is
// taken over, by one process at a time, so that of several starters exactly one wins. A file that
// this process holds already counts as ours.
Result<std::unique_ptr<DataDirLock>> AcquireDataDirLock(const std::string& lock_path);

// The identifier in a lock file, or 0 when it cannot be read as a number.
std::int64_t ReadLockPid(const std::string& lock_path);

}  // namespace ostrel::gateway
