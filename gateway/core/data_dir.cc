#include "gateway/core/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/environment.h"
#include "base/file.h"
#include "base/text.h"

namespace ostrel::gateway {
namespace {

namespace fs = std::filesystem;

Result<std::string> HomeDir() {
  if (std::string home = GetEnv("HOME"); !home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::string(entry->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Result<std::string> ConfigDir() {
#if defined(__APPLE__)
  TRY_ASSIGN(const std::string home, HomeDir());
  return home + "/Library/Application Support";
#else
  if (std::string config = GetEnv("XDG_CONFIG_HOME"); !config.empty()) {
    if (!fs::path(config).is_absolute()) return Fail("path in $XDG_CONFIG_HOME is relative");
    return config;
  }
  TRY_ASSIGN(const std::string home, HomeDir());
  return home + "/.config";
#endif
}

std::string Clean(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

bool Exists(const Error& error) {
  const auto* code = error.As<std::error_code>();
  return code != nullptr && *code == std::errc::file_exists;
}

// Writes our identifier into a file of our own beside the lock, for linking or renaming into place.
Result<std::string> WriteDraft(const std::string& lock_path) {
  std::string draft = fmt::format("{}.{}.tmp", lock_path, getpid());
  TRY(WriteFile(draft, fmt::format("{}", getpid()), 0644));
  return draft;
}

// Makes the lock file appear with its content, or fails with EEXIST if there is one.
Result<void> Publish(const std::string& lock_path) {
  TRY_ASSIGN(const std::string draft, WriteDraft(lock_path));
  const int linked = link(draft.c_str(), lock_path.c_str());
  const int link_errno = errno;
  unlink(draft.c_str());
  if (linked == 0) return {};
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS) {
    return Fail(Error::FromErrno("link", link_errno));
  }
  // A file system without hard links: create exclusively, then write.
  TRY_ASSIGN(UniqueFd fd, OpenFile(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  return WriteAll(fd.get(), fmt::format("{}", getpid()));
}

Error Locked(const std::string& lock_path, std::int64_t pid) {
  return Error(kErrDataDirLocked,
               fmt::format("sqlite data dir lock {} is already held by a running process (pid {}). "
                           "Only one process may own the ostrel SQLite store at a time — stop the "
                           "other process or point this one at a different data dir.",
                           Quote(lock_path), pid))
      .CausedBy(Error::WithDetail("data dir locked", DataDirLockedError{lock_path, pid}));
}

enum class Reclaim { kTaken, kChanged };

// Replaces a stale lock file while holding an advisory lock on it, so that reclaimers go one at a
// time and each one sees what the one before did.
Result<Reclaim> ReclaimStale(const std::string& lock_path) {
  auto opened = OpenFile(lock_path, O_RDONLY);
  if (!opened) {
    const auto* code = opened.error().As<std::error_code>();
    if (code != nullptr && *code == std::errc::no_such_file_or_directory) return Reclaim::kChanged;
    return Fail(opened.error());
  }
  const UniqueFd fd = *std::move(opened);
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("flock", errno));
  }
  struct stat held{};
  struct stat named{};
  if (fstat(fd.get(), &held) != 0 || stat(lock_path.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return Reclaim::kChanged;
  }
  const std::int64_t holder = ReadLockPid(lock_path);
  if (holder != getpid() && IsProcessAlive(holder)) return Fail(Locked(lock_path, holder));
  TRY_ASSIGN(const std::string draft, WriteDraft(lock_path));
  if (rename(draft.c_str(), lock_path.c_str()) != 0) {
    const int rename_errno = errno;
    unlink(draft.c_str());
    return Fail(Error::FromErrno("rename", rename_errno));
  }
  return Reclaim::kTaken;
}

}  // namespace

Result<std::string> ResolveDataDir(std::string_view raw) {
  if (raw.empty()) {
    TRY_ASSIGN_PREFIX(const std::string config, ConfigDir(),
                      "sqlite store: resolve default data dir");
    return Clean(fs::path(config) / "ostrel");
  }
  if (raw.starts_with('~')) {
    TRY_ASSIGN_PREFIX(const std::string home, HomeDir(), "sqlite store: expand ~");
    return Clean(fs::path(home + "/" + std::string(raw.substr(1))));
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(raw), error);
  if (error) {
    return Fail(Error::WithDetail(error.message(), error)
                    .Wrap(fmt::format("sqlite store: resolve data dir {}", Quote(raw))));
  }
  return Clean(absolute);
}

std::int64_t ReadLockPid(const std::string& lock_path) {
  const auto content = ReadFile(lock_path);
  if (!content) return 0;
  return ParseInt<std::int64_t>(Trim(*content)).value_or(0);
}

bool IsProcessAlive(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void DataDirLock::Release() {
  if (path_.empty()) return;
  if (ReadLockPid(path_) == getpid()) unlink(path_.c_str());
  path_.clear();
}

Result<std::unique_ptr<DataDirLock>> AcquireDataDirLock(const std::string& lock_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto published = Publish(lock_path);
    if (published) return std::make_unique<DataDirLock>(lock_path);
    if (!Exists(published.error())) return Fail(published.error().Wrap("acquire sqlite lock"));

    const std::int64_t holder = ReadLockPid(lock_path);
    if (holder == getpid()) return std::make_unique<DataDirLock>(lock_path);
    if (IsProcessAlive(holder)) return Fail(Locked(lock_path, holder));

    const Result<Reclaim> reclaim = ReclaimStale(lock_path);
    if (!reclaim) {
      if (reclaim.error().Is(kErrDataDirLocked)) return Fail(reclaim.error());
      return Fail(reclaim.error().Wrap("acquire sqlite lock (reclaim)"));
    }
    if (*reclaim == Reclaim::kTaken) return std::make_unique<DataDirLock>(lock_path);
  }
  return Fail("acquire sqlite lock (reclaim): the lock file keeps changing");
}

}  // namespace ostrel::gateway
