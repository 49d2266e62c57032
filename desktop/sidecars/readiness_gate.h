#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::sidecars {

// What a sidecar that never came up, or that died later, leaves for the operator to read.
struct SidecarFailure {
  std::string name;
  // Why the shell gave up on it.
  std::string reason;
  // The last lines it wrote to standard error before the failure was built, oldest first.
  std::vector<std::string> stderr_lines;

  friend bool operator==(const SidecarFailure&, const SidecarFailure&) = default;
};

// {"name":…,"reason":…,"stderr":[…]}, every key always present.
std::string SidecarFailureJson(const SidecarFailure& failure);
// A JSON array of them.
std::string SidecarFailuresJson(const std::vector<SidecarFailure>& failures);

// How the boot ended, handed out once when the last sidecar has arrived: ready when nothing
// failed, else the failures in the order they arrived.
struct Reveal {
  std::vector<SidecarFailure> failures;

  bool ready() const { return failures.empty(); }
};

// Decides when the boot is over and how it ended, and keeps the last 50 lines that each sidecar
// wrote to standard error. Knows nothing of windows. Safe from any thread: each operation holds
// the lock for its own length only, and returns copies.
class ReadinessGate {
 public:
  static constexpr std::size_t kTailLines = 50;

  // `expected`: how many sidecars will arrive.
  explicit ReadinessGate(std::size_t expected) : expected_(expected) {}

  void RecordStderr(std::string_view name, std::string_view line);

  // A failure with a copy of the lines kept for `name`; nothing is recorded.
  SidecarFailure BuildFailure(std::string_view name, std::string_view reason) const;

  // Counts a sidecar as arrived, ready or with `failure`. The arrival that completes the count
  // returns the Reveal; every other returns nothing.
  std::optional<Reveal> Arrive(std::optional<SidecarFailure> failure);

  // Records a failure after the boot and returns every failure so far.
  std::vector<SidecarFailure> NoteRuntimeFailure(std::string_view name, std::string_view reason);

  // Every failure recorded so far, in order.
  std::vector<SidecarFailure> failures() const;

 private:
  const std::size_t expected_;
  mutable std::mutex mutex_;
  std::vector<SidecarFailure> failures_;                                // guarded by mutex_
  std::vector<std::pair<std::string, std::deque<std::string>>> tails_;  // guarded by mutex_
  std::size_t arrived_ = 0;                                             // guarded by mutex_
};

}  // namespace ostrel::sidecars
