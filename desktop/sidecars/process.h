#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace ostrel::sidecars {

// A process the shell can stop.
class Supervised {
 public:
  virtual ~Supervised() = default;

  virtual std::uint32_t pid() const = 0;
  // SIGTERM; a failure to send it is ignored.
  virtual void Terminate() = 0;
  // Whether the process still exists, also as someone else's (EPERM).
  virtual bool IsAlive() = 0;
  // SIGKILL; a failure is ignored. The caller drops the object afterwards.
  virtual void ForceKill() = 0;
};

// A process the shell did not start, known only by its pid.
class ForeignProcess final : public Supervised {
 public:
  explicit ForeignProcess(std::uint32_t pid) : pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }
  void Terminate() override;
  bool IsAlive() override;
  void ForceKill() override;

 private:
  std::uint32_t pid_;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

// Collects a started child the moment it ends, and keeps its pid from being signalled once it is
// collected, when the system may give the number to another process.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child ends, collects it, and says how it ended. For one thread only.
  ExitStatus WaitAndCollect();

  // Sends `signal` (0 tests for life) unless the child is collected; the result of kill(2), or
  // false once collected.
  bool Signal(int signal);
  bool collected() const;

 private:
  const pid_t pid_;
  mutable std::mutex mutex_;
  bool collected_ = false;  // guarded by mutex_
};

struct SpawnOptions {
  std::filesystem::path program;       // run as it stands, not looked up in PATH
  std::vector<std::string> arguments;  // after the program's own name
  // Added to the shell's environment in order; each replaces a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

// A child the shell started. The child gets pipes for its three standard streams, an empty signal
// mask and the default action for every signal, and no other descriptor of the shell.
class ChildProcess final : public Supervised {
 public:
  struct Started {
    std::unique_ptr<ChildProcess> child;
    UniqueFd stdout_pipe;  // read ends
    UniqueFd stderr_pipe;
    // Shared with the child: one thread must call WaitAndCollect, so that it is collected at once.
    std::shared_ptr<ChildReaper> reaper;
  };

  static Result<Started> Spawn(const SpawnOptions& options);

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(reaper_->pid()); }
  void Terminate() override;
  bool IsAlive() override;
  void ForceKill() override;

 private:
  ChildProcess(std::shared_ptr<ChildReaper> reaper, UniqueFd stdin_pipe)
      : reaper_(std::move(reaper)), stdin_pipe_(std::move(stdin_pipe)) {}

  std::shared_ptr<ChildReaper> reaper_;
  UniqueFd stdin_pipe_;  // never written; open while the shell holds the child
};

// Sends SIGTERM to every process, then waits for them to end, looking every `step`, and sends
// SIGKILL to those still alive once `grace` has passed. Blocks the calling thread meanwhile.
// Returns the pids that needed SIGKILL, in order.
std::vector<std::uint32_t> TerminateThenForce(std::vector<std::unique_ptr<Supervised>> processes,
                                              Duration grace, Duration step);

}  // namespace ostrel::sidecars
