#include "gateway/core/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <variant>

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

// Holds an advisory lock on `fd` without waiting; false when another open file holds one.
Result<bool> TryHold(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(Error::FromErrno("flock", errno));
  }
  return true;
}

// Whether `fd` is still the file that `path` names.
bool Names(const std::string& path, int fd) {
  struct stat held{};
  struct stat named{};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// A file of our own beside the lock, with our identifier in it and our advisory lock on it, for
// linking or renaming into place: the lock file never appears without either.
Result<std::pair<std::string, UniqueFd>> WriteDraft(const std::string& lock_path) {
  std::string draft = fmt::format("{}.{}.tmp", lock_path, getpid());
  TRY_ASSIGN(UniqueFd fd, OpenFile(draft, O_RDWR | O_CREAT | O_TRUNC, 0644));
  TRY(TryHold(fd.get()));  // nobody else knows of it
  if (auto written = WriteAll(fd.get(), fmt::format("{}", getpid())); !written) {
    unlink(draft.c_str());
    return Fail(written.error());
  }
  return std::pair{std::move(draft), std::move(fd)};
}

// Makes the lock file appear, held, or fails with EEXIST if there is one.
Result<UniqueFd> Publish(const std::string& lock_path) {
  TRY_ASSIGN(auto draft, WriteDraft(lock_path));
  const int linked = link(draft.first.c_str(), lock_path.c_str());
  const int link_errno = errno;
  unlink(draft.first.c_str());
  if (linked == 0) return std::move(draft.second);
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS) {
    return Fail(Error::FromErrno("link", link_errno));
  }
  // A file system without hard links: create exclusively, hold, then write.
  TRY_ASSIGN(UniqueFd fd, OpenFile(lock_path, O_RDWR | O_CREAT | O_EXCL, 0644));
  TRY(TryHold(fd.get()));
  TRY(WriteAll(fd.get(), fmt::format("{}", getpid())));
  return fd;
}

Error Locked(const std::string& lock_path, std::int64_t pid) {
  return Error(kErrDataDirLocked,
               fmt::format("sqlite data dir lock {} is already held by a running process (pid {}). "
                           "Only one process may own the ostrel SQLite store at a time — stop the "
                           "other process or point this one at a different data dir.",
                           Quote(lock_path), pid))
      .CausedBy(Error::WithDetail("data dir locked", DataDirLockedError{lock_path, pid}));
}

struct Changed {};
using Reclaimed = std::variant<UniqueFd, Changed>;

// The lock file exists. Its holder lives while it holds its advisory lock on it, which the system
// drops when the holder dies: a file nobody holds is stale, whatever process its identifier names
// now. Replacing a stale file happens under the advisory lock of the old one, so that reclaimers
// go one at a time and each one sees what the one before did.
Result<Reclaimed> Reclaim(const std::string& lock_path) {
  auto opened = OpenFile(lock_path, O_RDONLY);
  if (!opened) {
    const auto* code = opened.error().As<std::error_code>();
    if (code != nullptr && *code == std::errc::no_such_file_or_directory) return Changed{};
    return Fail(opened.error());
  }
  const UniqueFd old = *std::move(opened);
  TRY_ASSIGN(const bool held, TryHold(old.get()));
  if (!Names(lock_path, old.get())) return Changed{};
  const std::int64_t holder = ReadLockPid(lock_path);
  if (!held) {
    // Another lock of this very process on the same directory.
    if (holder == getpid()) return UniqueFd();
    return Fail(Locked(lock_path, holder));
  }
  TRY_ASSIGN(auto draft, WriteDraft(lock_path));
  if (rename(draft.first.c_str(), lock_path.c_str()) != 0) {
    const int rename_errno = errno;
    unlink(draft.first.c_str());
    return Fail(Error::FromErrno("rename", rename_errno));
  }
  return std::move(draft.second);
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

void DataDirLock::Release() {
  if (path_.empty()) return;
  // Removed while still held, so that whoever opens it next finds it gone or finds it ours.
  if (held_ && Names(path_, held_.get())) unlink(path_.c_str());
  held_ = UniqueFd();
  path_.clear();
}

Result<std::unique_ptr<DataDirLock>> AcquireDataDirLock(const std::string& lock_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto published = Publish(lock_path);
    if (published) return std::make_unique<DataDirLock>(lock_path, *std::move(published));
    if (!Exists(published.error())) return Fail(published.error().Wrap("acquire sqlite lock"));

    Result<Reclaimed> reclaimed = Reclaim(lock_path);
    if (!reclaimed) {
      if (reclaimed.error().Is(kErrDataDirLocked)) return Fail(reclaimed.error());
      return Fail(reclaimed.error().Wrap("acquire sqlite lock (reclaim)"));
    }
    if (auto* fd = std::get_if<UniqueFd>(&*reclaimed)) {
      return std::make_unique<DataDirLock>(lock_path, std::move(*fd));
    }
  }
  return Fail("acquire sqlite lock (reclaim): the lock file keeps changing");
}

}  // namespace ostrel::gateway
