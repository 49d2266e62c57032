/*
 * Folds probe outcomes and process exits of several sidecars into one overall state, and reports
 * that state only when it changes. NoteProbe and NoteExit both go through Change, which takes the
 * lock, lets the caller's update alter one entry, and compares Aggregate before and after. The
 * entries and the armed flag are shared under one mutex; Aggregate and Find leave the locking to
 * their callers. The free functions turn states and outcomes into JSON or debug text.
 */
#include "desktop/sidecars/supervision_monitor.h"

#include <fmt/core.h>

#include "base/overloaded.h"

namespace ostrel::sidecars {
namespace {

std::string_view KindName(SupervisionState::Kind kind) {
  switch (kind) {
    case SupervisionState::Kind::kHealthy:
      return "healthy";
    case SupervisionState::Kind::kDegraded:
      return "degraded";
    case SupervisionState::Kind::kDown:
      return "down";
  }
  // Reached only by a value outside the enumerators; it keeps a return on every path.
  return "healthy";
}

}  // namespace

std::string ProbeOutcomeDebug(const ProbeOutcome& outcome) {
  return std::visit(Overloaded{
                        [](ProbeHealthy) -> std::string { return "Healthy"; },
                        [](ProbeUnhealthy unhealthy) -> std::string {
                          return fmt::format("Unhealthy({})", unhealthy.status);
                        },
                        [](ProbeUnreachable) -> std::string { return "Unreachable"; },
                    },
                    outcome);
}

std::string SupervisionStateJson(const SupervisionState& state) {
  // The sidecar field means nothing here, so it is left out rather than showing its default.
  if (state.kind == SupervisionState::Kind::kHealthy) return R"({"kind":"healthy"})";
  return fmt::format(R"({{"kind":"{}","sidecar":"{}"}})", KindName(state.kind),
                     ServiceName(state.sidecar));
}

std::string SupervisionChangedJson(const SupervisionState& state) {
  return fmt::format(R"({{"state":{}}})", SupervisionStateJson(state));
}

std::string SupervisionStateDebug(const SupervisionState& state) {
  switch (state.kind) {
    case SupervisionState::Kind::kHealthy:
      return "Healthy";
    case SupervisionState::Kind::kDegraded:
      return fmt::format("Degraded {{ sidecar: {} }}", ServiceDebugName(state.sidecar));
    case SupervisionState::Kind::kDown:
      return fmt::format("Down {{ sidecar: {} }}", ServiceDebugName(state.sidecar));
  }
  return "Healthy";
}

SupervisionMonitor::SupervisionMonitor(
    std::vector<std::pair<SidecarService, std::string>> sidecars) {
  for (auto& [service, name] : sidecars) {
    entries_.push_back({.name = std::move(name), .service = service});
  }
}

void SupervisionMonitor::Arm() {
  const std::lock_guard lock(mutex_);
  armed_ = true;
}

SupervisionState SupervisionMonitor::Aggregate() const {
  const Entry* worst = nullptr;
  for (const Entry& entry : entries_) {
    // Relies on Health being declared from mild to severe. With the daemon degraded and the
    // gateway down, the gateway wins; with both down, the strict comparison keeps the one listed
    // first.
    if (worst == nullptr || entry.health > worst->health) worst = &entry;  // ties: the first
  }
  // An empty list also counts as healthy.
  if (worst == nullptr || worst->health == Health::kHealthy) return SupervisionState::Healthy();
  return worst->health == Health::kDegraded ? SupervisionState::Degraded(worst->service)
                                            : SupervisionState::Down(worst->service);
}

SupervisionMonitor::Entry* SupervisionMonitor::Find(SidecarService service) {
  for (Entry& entry : entries_) {
    if (entry.service == service) return &entry;
  }
  return nullptr;
}

template <typename Update>
std::optional<SupervisionState> SupervisionMonitor::Change(SidecarService service, Update update) {
  const std::lock_guard lock(mutex_);
  // Before arming, the update is not run at all, so early failures and exits leave no trace to be
  // counted later.
  if (!armed_) return std::nullopt;
  Entry* const entry = Find(service);
  if (entry == nullptr) return std::nullopt;
  const SupervisionState before = Aggregate();
  if (!update(*entry)) return std::nullopt;
  const SupervisionState after = Aggregate();
  // An entry may worsen without a report: when the gateway goes down while an earlier-listed
  // daemon is already down, the worst stays the daemon.
  if (after == before) return std::nullopt;
  return after;
}

std::optional<SupervisionState> SupervisionMonitor::NoteProbe(SidecarService service,
                                                              const ProbeOutcome& outcome) {
  return Change(service, [&](Entry& entry) {
    if (entry.exited) return false;  // down for good
    if (std::holds_alternative<ProbeHealthy>(outcome)) {
      entry.consecutive_failures = 0;
      entry.health = Health::kHealthy;
      return true;
    }
    // The first and second failures only raise the count and leave health as it was. From the
    // third on, each failure sets health by its own kind, so a 503 after two unreachable probes
    // gives degraded, and one more unreachable probe gives down.
    if (++entry.consecutive_failures >= kFailuresToChange) {
      entry.health =
          std::holds_alternative<ProbeUnhealthy>(outcome) ? Health::kDegraded : Health::kDown;
    }
    return true;
  });
}

std::optional<SupervisionState> SupervisionMonitor::NoteExit(SidecarService service) {
  return Change(service, [](Entry& entry) {
    entry.exited = true;
    entry.health = Health::kDown;
    entry.consecutive_failures = kFailuresToChange;
    return true;
  });
}

SupervisionState SupervisionMonitor::state() const {
  const std::lock_guard lock(mutex_);
  return Aggregate();
}

std::string SupervisionMonitor::NameOf(SidecarService service) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.service == service) return entry.name;
  }
  return "unknown sidecar";
}

// A copy, so that a caller can go through the sidecars with slow probes without holding the lock.
std::vector<std::pair<SidecarService, std::string>> SupervisionMonitor::services() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::pair<SidecarService, std::string>> services;
  services.reserve(entries_.size());
  for (const Entry& entry : entries_) services.emplace_back(entry.service, entry.name);
  return services;
}

}  // namespace ostrel::sidecars
