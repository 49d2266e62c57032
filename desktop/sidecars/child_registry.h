#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "desktop/sidecars/process.h"

namespace ostrel::sidecars {

inline constexpr ErrorKind kErrShuttingDown{"the shell is taking its sidecars down"};

// Writes one operator line, "ostrel-shell: " included, without its line feed.
using OperatorOutput = std::function<void(std::string_view line)>;
// The line on standard error.
void WriteToStderr(std::string_view line);

// The children the shell started, so that every way out takes them down. Once KillAll has begun
// it takes no more. Safe from any thread.
class ChildRegistry {
 public:
  ChildRegistry(Duration grace, Duration step, OperatorOutput output = WriteToStderr);

  // Runs `spawn` and keeps the child it returns, unless KillAll has begun: then nothing is spawned
  // and it fails with kErrShuttingDown. Holds the lock for the spawn, so that KillAll cannot miss
  // a child that is being started.
  Result<void> Launch(const std::function<Result<std::unique_ptr<Supervised>>()>& spawn);

  // Takes every child down, SIGKILL after the grace. The first call does the work; any other,
  // at the same time or later, waits until the first has finished and does nothing.
  void KillAll();

  // Whether KillAll has begun; exits from then on are the shell's own doing.
  bool shutting_down() const;

 private:
  const Duration grace_;
  const Duration step_;
  const OperatorOutput output_;
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::vector<std::unique_ptr<Supervised>> children_;  // guarded by mutex_
  bool shutting_down_ = false;                         // guarded by mutex_
  bool finished_ = false;                              // guarded by mutex_
};

}  // namespace ostrel::sidecars
