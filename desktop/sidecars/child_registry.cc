/*
 * Starts children and later takes them down together, with one mutex deciding between the two.
 * Launch adds to the list until KillAll sets shutting_down_ and empties the list in one locked
 * step. The slow termination then runs unlocked, so Launch and shutting_down can answer meanwhile,
 * and finished_ releases the waiting callers.
 */
#include "desktop/sidecars/child_registry.h"

#include <unistd.h>

#include <string>

#include "base/file.h"

namespace ostrel::sidecars {

void WriteToStderr(std::string_view line) {
  (void)WriteAll(STDERR_FILENO, std::string(line) + "\n");
}

ChildRegistry::ChildRegistry(Duration grace, Duration step, OperatorOutput output)
    : grace_(grace), step_(step), output_(std::move(output)) {}

Result<void> ChildRegistry::Launch(
    const std::function<Result<std::unique_ptr<Supervised>>()>& spawn) {
  const std::lock_guard lock(mutex_);
  if (shutting_down_) return Fail(kErrShuttingDown);
  // A failed spawn returns here, so the list holds no entry for it.
  TRY_ASSIGN(std::unique_ptr<Supervised> child, spawn());
  children_.push_back(std::move(child));
  return {};
}

void ChildRegistry::KillAll() {
  std::vector<std::unique_ptr<Supervised>> children;
  {
    std::unique_lock lock(mutex_);
    if (shutting_down_) {
      // The shell must not leave before the first caller has sent its SIGKILLs.
      finished_changed_.wait(lock, [&] { return finished_; });
      return;
    }
    shutting_down_ = true;
    children.swap(children_);
  }
  if (!children.empty()) {
    output_(fmt::format("ostrel-shell: shutting down — SIGTERM to {} sidecar process(es)",
                        children.size()));
    for (const std::uint32_t pid : TerminateThenForce(std::move(children), grace_, step_)) {
      output_(fmt::format(
          "ostrel-shell: sidecar pid {} ignored SIGTERM within the grace — SIGKILLed", pid));
    }
  }
  // Reached with no children too; otherwise a second caller would wait forever.
  const std::lock_guard lock(mutex_);
  finished_ = true;
  finished_changed_.notify_all();
}

bool ChildRegistry::shutting_down() const {
  const std::lock_guard lock(mutex_);
  return shutting_down_;
}

}  // namespace ostrel::sidecars
