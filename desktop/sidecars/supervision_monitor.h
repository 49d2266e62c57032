#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/sidecars/descriptor.h"

namespace ostrel::sidecars {

// The result of one health probe.
struct ProbeHealthy {};
struct ProbeUnhealthy {
  std::uint16_t status;  // an answer's status, which was not success
};
struct ProbeUnreachable {};  // no answer, or one that did not decode
using ProbeOutcome = std::variant<ProbeHealthy, ProbeUnhealthy, ProbeUnreachable>;

// "Healthy", "Unhealthy(503)", "Unreachable".
std::string ProbeOutcomeDebug(const ProbeOutcome& outcome);

// What the interface is shown: all healthy, or the worst sidecar and how bad it is. The daemon
// is the whole application and the gateway the messaging channel, so the reaction differs.
struct SupervisionState {
  enum class Kind { kHealthy, kDegraded, kDown };
  Kind kind = Kind::kHealthy;
  SidecarService sidecar = SidecarService::kDaemon;  // of kDegraded and kDown

  static SupervisionState Healthy() { return {}; }
  static SupervisionState Degraded(SidecarService sidecar) { return {Kind::kDegraded, sidecar}; }
  static SupervisionState Down(SidecarService sidecar) { return {Kind::kDown, sidecar}; }

  friend bool operator==(const SupervisionState& a, const SupervisionState& b) {
    return a.kind == b.kind && (a.kind == Kind::kHealthy || a.sidecar == b.sidecar);
  }
};

// {"kind":"healthy"}, {"kind":"degraded","sidecar":"gateway"}, {"kind":"down","sidecar":"daemon"}.
std::string SupervisionStateJson(const SupervisionState& state);
// {"state":…}, the payload of the "supervision-changed" event.
std::string SupervisionChangedJson(const SupervisionState& state);
// "Healthy", "Degraded { sidecar: Gateway }", "Down { sidecar: Daemon }".
std::string SupervisionStateDebug(const SupervisionState& state);

// Turns probe results and exits into one state for the interface, and tells when it changes.
// Nothing counts until it is armed, once both sidecars answered at boot. A sidecar turns degraded
// or down at its third failed probe in a row (by the kind of the last one), healthy again at one
// good probe, and down for good when its process ends. Knows nothing of the application. Safe
// from any thread; every operation holds the lock for its whole length.
class SupervisionMonitor {
 public:
  static constexpr std::uint64_t kFailuresToChange = 3;

  // One entry per sidecar, in this order, which breaks ties of severity.
  explicit SupervisionMonitor(std::vector<std::pair<SidecarService, std::string>> sidecars);

  void Arm();

  // The new state when it changed: in kind, or in the sidecar it names.
  std::optional<SupervisionState> NoteProbe(SidecarService service, const ProbeOutcome& outcome);
  std::optional<SupervisionState> NoteExit(SidecarService service);

  SupervisionState state() const;
  // The sidecar's name, or "unknown sidecar".
  std::string NameOf(SidecarService service) const;
  std::vector<std::pair<SidecarService, std::string>> services() const;

 private:
  enum class Health { kHealthy, kDegraded, kDown };

  struct Entry {
    std::string name;
    SidecarService service;
    std::uint64_t consecutive_failures = 0;
    bool exited = false;
    Health health = Health::kHealthy;
  };

  SupervisionState Aggregate() const;   // requires mutex_
  Entry* Find(SidecarService service);  // requires mutex_
  template <typename Update>
  std::optional<SupervisionState> Change(SidecarService service, Update update);

  mutable std::mutex mutex_;
  bool armed_ = false;          // guarded by mutex_
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace ostrel::sidecars
