/*
 * Starts sidecar processes, signals them and takes them down. Spawn sets up three pipes, starts
 * the program with posix_spawn, and returns the child with a ChildReaper that it shares with the
 * collecting thread. Until that thread has run WaitAndCollect, an ended child still counts as
 * alive. Signals to a child pass through the reaper's lock, while a ForeignProcess goes straight
 * to kill(2). TerminateThenForce handles both kinds through Supervised.
 */
#include "desktop/sidecars/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "base/defer.h"
#include "base/text.h"
#include "desktop/sidecars/wake_pipe.h"

extern char** environ;

namespace ostrel::sidecars {
namespace {

// Tells whether kill(2) took the signal. For signal 0, EPERM counts as well, since it proves that
// the process exists. Without the range test a pid of 4294967295 would be cast to -1, which means
// every process the shell may signal.
bool SignalPid(std::uint32_t pid, int signal) {
  // kill(2) takes 0 and what reads as negative for whole process groups, the shell's included.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), signal) == 0 || (signal == 0 && errno == EPERM);
}

// The shell's environment with `added` laid over it.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : added) {
    // The "=" keeps HOME from also removing HOMEPATH. Erasing before adding lets the last of two
    // equal names win: A=1 and then A=2 leaves only A=2.
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  return entries;
}

// Why `folder` cannot be made the working directory, when it cannot: a failed spawn gives one
// error number for all its steps, and a missing working directory would otherwise read as a
// missing program.
std::optional<int> CannotEnter(const std::filesystem::path& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), X_OK) != 0) return errno;
  return std::nullopt;
}

// The pointers borrow from `texts`, which must outlive them and stay unchanged until the spawn is
// done. The null at the end is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void ForeignProcess::Terminate() { (void)SignalPid(pid_, SIGTERM); }
bool ForeignProcess::IsAlive() { return SignalPid(pid_, 0); }
void ForeignProcess::ForceKill() { (void)SignalPid(pid_, SIGKILL); }

ExitStatus ChildReaper::WaitAndCollect() {
  // Waiting without collecting keeps the pid ours until the lock below is held, so a signal can
  // never reach a stranger that was given the number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const std::lock_guard lock(mutex_);  // collected by someone else: nothing to tell
    collected_ = true;
    return {};
  }
  const std::lock_guard lock(mutex_);
  int status = 0;
  // The child has already ended, so this does not block and the lock is held only briefly.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  collected_ = true;
  if (WIFEXITED(status)) return {.code = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {.signal = WTERMSIG(status)};
  return {};
}

bool ChildReaper::Signal(int signal) {
  // Held across the kill as well, or the child could be collected between the test and the signal.
  const std::lock_guard lock(mutex_);
  return !collected_ && SignalPid(static_cast<std::uint32_t>(pid_), signal);
}

bool ChildReaper::collected() const {
  const std::lock_guard lock(mutex_);
  return collected_;
}

Result<ChildProcess::Started> ChildProcess::Spawn(const SpawnOptions& options) {
  // The child's own ends are not moved out below and close when this returns. If the shell kept a
  // write end of the output, its reader would never see the end of it.
  TRY_ASSIGN(PipeEnds input, NewPipe());
  TRY_ASSIGN(PipeEnds output, NewPipe());
  TRY_ASSIGN(PipeEnds errors, NewPipe());

  posix_spawn_file_actions_t actions;
  if (const int failure = posix_spawn_file_actions_init(&actions); failure != 0) {
    return Fail(Error::FromErrno("spawn", failure));
  }
  const Defer destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  // File actions run in the order they are added: the pipes must be on 0, 1 and 2 before
  // everything from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Also what a library opened without close-on-exec stays with the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attributes;
  if (const int failure = posix_spawnattr_init(&attributes); failure != 0) {
    return Fail(Error::FromErrno("spawn", failure));
  }
  const Defer destroy_attributes([&] { posix_spawnattr_destroy(&attributes); });
  // The signal mask and the set of defaults given below take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attributes, flags);
  // The shell blocks and ignores signals for its own reasons; none of that is the child's.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> argument_texts{options.program.native()};
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = ChildEnvironment(options.env);
  const std::vector<char*> argv = Pointers(argument_texts);
  const std::vector<char*> envp = Pointers(environment);

  pid_t pid = 0;
  if (const int failure = posix_spawn(&pid, options.program.c_str(), &actions, &attributes,
                                      argv.data(), envp.data());
      failure != 0) {
    // Looked into only after a failure. For /bin/sh with a missing folder the error names the
    // folder; when the folder can be entered, it names the program.
    if (options.cwd) {
      if (const std::optional<int> reason = CannotEnter(*options.cwd)) {
        return Fail(
            Error::FromErrno("working directory " + RepairUtf8(options.cwd->native()), *reason));
      }
    }
    return Fail(Error::FromErrno(RepairUtf8(options.program.native()), failure));
  }
  // Shared, because the collecting thread may still be waiting on it when the child object is
  // dropped.
  auto reaper = std::make_shared<ChildReaper>(pid);
  return Started{
      .child = std::unique_ptr<ChildProcess>(new ChildProcess(reaper, std::move(input.write))),
      .stdout_pipe = std::move(output.read),
      .stderr_pipe = std::move(errors.read),
      .reaper = reaper,
  };
}

void ChildProcess::Terminate() { (void)reaper_->Signal(SIGTERM); }
bool ChildProcess::IsAlive() { return reaper_->Signal(0); }

void ChildProcess::ForceKill() {
  (void)reaper_->Signal(SIGKILL);
  stdin_pipe_.Close();
}

std::vector<std::uint32_t> TerminateThenForce(std::vector<std::unique_ptr<Supervised>> processes,
                                              Duration grace, Duration step) {
  for (const auto& process : processes) process->Terminate();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    // Comes before the deadline test, so processes that have ended cost no sleep and even a grace
    // of zero gets one look. With a grace of 200 ms and a step of 5 ms, SIGKILL follows the
    // deadline by about one step at most.
    std::erase_if(processes, [](const auto& process) { return !process->IsAlive(); });
    if (processes.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
  }
  std::vector<std::uint32_t> forced;
  forced.reserve(processes.size());
  // The pids are noted first, since the next loop destroys the objects.
  for (const auto& process : processes) forced.push_back(process->pid());
  for (auto& process : processes) {
    process->ForceKill();
    process.reset();
  }
  return forced;
}

}  // namespace ostrel::sidecars
