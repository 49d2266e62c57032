#include "desktop/shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/platform/platform.h"
#include "desktop/sidecars/process.h"

namespace ostrel::desktop {
namespace {

// As for the sidecars: SIGKILL 3 seconds after SIGTERM, liveness tested every 50 ms.
constexpr Duration kGrace = std::chrono::seconds(3);
constexpr Duration kLivenessStep = std::chrono::milliseconds(50);

// The descriptors open now. /dev/fd lists them on Linux and on macOS alike; without it, every
// number below the limit is asked.
std::vector<int> OpenDescriptors() {
  std::vector<int> open;
  DIR* folder = ::opendir("/dev/fd");
  if (folder == nullptr) {
    rlimit limit{};
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                            : 1 << 16;
    for (int fd = 0; static_cast<rlim_t>(fd) < most; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    }
    return open;
  }
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    open.push_back(static_cast<int>(fd));
  }
  ::closedir(folder);
  return open;
}

// A child of the shell that nothing else waits for. Its end is collected here, since a child
// that has ended but is not collected still answers signals and would stay behind in the new
// image.
class LeftChild final : public sidecars::Supervised {
 public:
  explicit LeftChild(pid_t pid) : pid_(pid) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  void Terminate() override {
    if (!collected_) ::kill(pid_, SIGTERM);
  }
  bool IsAlive() override {
    if (!collected_) Collect(WNOHANG);
    return !collected_;
  }
  void ForceKill() override {
    if (collected_) return;
    ::kill(pid_, SIGKILL);
    Collect(0);
  }

 private:
  void Collect(int options) {
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    // Collected now, or by someone else before: either way no longer ours to signal.
    if (result == pid_ || result < 0) collected_ = true;
  }

  const pid_t pid_;
  bool collected_ = false;
};

}  // namespace

LaunchDescriptors LaunchDescriptors::Now() {
  LaunchDescriptors launch;
  for (const int fd : OpenDescriptors()) {
    struct stat file{};
    if (::fstat(fd, &file) == 0) launch.open_.push_back({fd, file.st_dev, file.st_ino});
  }
  return launch;
}

std::vector<int> LaunchDescriptors::Others() const {
  std::vector<int> others;
  for (const int fd : OpenDescriptors()) {
    struct stat file{};
    const bool same =
        ::fstat(fd, &file) == 0 && std::ranges::any_of(open_, [&](const Open& open) {
          return open.fd == fd && open.device == file.st_dev && open.inode == file.st_ino;
        });
    if (!same) others.push_back(fd);
  }
  return others;
}

void LaunchDescriptors::CloseOthersOnExec() const {
  for (const int fd : Others()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::vector<std::uint32_t> EndLeftChildren(Duration grace, Duration step) {
  std::vector<std::unique_ptr<sidecars::Supervised>> children;
  for (const int pid : platform::ChildProcesses()) {
    children.push_back(std::make_unique<LeftChild>(pid));
  }
  return sidecars::TerminateThenForce(std::move(children), grace, step);
}

void Restart(const std::string& program, const std::vector<std::string>& arguments,
             const LaunchDescriptors& launch) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  (void)EndLeftChildren(kGrace, kLivenessStep);
  std::fflush(nullptr);
  launch.CloseOthersOnExec();
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "ostrel-shell: restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace ostrel::desktop
