#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "desktop/sidecars/child_registry.h"
#include "desktop/sidecars/descriptor.h"
#include "desktop/sidecars/health_client.h"
#include "desktop/sidecars/host.h"
#include "desktop/sidecars/readiness_gate.h"
#include "desktop/sidecars/supervision_monitor.h"
#include "desktop/sidecars/sweep.h"

namespace ostrel::sidecars {

// Every wait of supervision, so that tests can shorten them.
struct SidecarTimings {
  Duration boot_deadline = std::chrono::seconds(60);           // from the spawn to a healthy answer
  Duration boot_retry_pause = std::chrono::milliseconds(500);  // after each failed boot probe
  Duration supervision_period = std::chrono::seconds(5);
  Duration probe_timeout = std::chrono::seconds(4);  // of each supervision probe
  Duration stop_grace = std::chrono::seconds(3);     // from SIGTERM to SIGKILL
  Duration liveness_step = std::chrono::milliseconds(50);
  Duration exit_by_hand = std::chrono::seconds(5);  // after a signal, if the event loop hangs
};

struct SupervisorOptions {
  HealthClient health = HealthClient::FromEnvironment();
  // The shell's own executable; the sidecars lie in its folder (that folder's parent when it is
  // named "deps"). Empty: the running program.
  std::filesystem::path self_executable;
  SidecarTimings timings;
  // Diagnostics; the default discards them.
  Logger log;
  // The "ostrel-shell: " lines; the default writes them to standard error.
  OperatorOutput output = WriteToStderr;
};

// Runs the two sidecars for the shell: sweeps those an earlier run left, starts each and waits
// for its health answer, shows the main window when both answer or the boot-error window when
// one does not, then probes them every period and reports changes to the interface. Takes them
// down on every way out: KillAll, SIGTERM, SIGINT, SIGHUP, its own destruction, and exit() from
// any thread, which a library may call past the event loop (the display library does when the
// display is lost).
//
// Nothing is restarted. Once KillAll has begun, nothing more is started, probed or reported: the
// sidecars' ends are then the shell's own doing. Work runs on threads of its own, from which the
// host is called; a boot failure found at once is also routed from the calling thread.
class SidecarSupervisor {
 public:
  // The gate expects one arrival per descriptor; the monitor lists them in this order.
  SidecarSupervisor(SidecarHost& host, std::vector<Sidecar> descriptors,
                    SupervisorOptions options = {});
  SidecarSupervisor(const SidecarSupervisor&) = delete;
  SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;
  // KillAll, then stops every thread.
  ~SidecarSupervisor();

  // The shell's start: TakeDownAtExit, InstallSignalHandlers, SweepLeftovers, then Boot of each
  // descriptor in order. Returns without waiting for any sidecar to answer, but a sweep that finds
  // leftovers blocks for up to the stop grace. Call once.
  void Start();

  // Takes every started sidecar down; later calls wait for the first and do nothing.
  void KillAll();

  // For the interface's commands: the failures so far (an empty list while none failed), and
  // the supervision state.
  std::vector<SidecarFailure> BootFailures() const { return gate_.failures(); }
  SupervisionState State() const { return monitor_.state(); }

  // Start's steps, for tests.
  //
  // On the first SIGTERM, SIGINT or SIGHUP (each counts once): KillAll, then asks the host to
  // exit with 0; if the supervisor still exists `exit_by_hand` later, the event loop is taken to
  // hang and the process ends at once with 128 plus the signal's number. So destroy it once the
  // event loop has ended. The previous handlers come back with its destruction.
  void InstallSignalHandlers();
  // Makes exit() take the sidecars down (KillAll) and end this supervisor's threads before the
  // process ends, until this supervisor is destroyed: none of them then runs on while the
  // libraries clean up. One supervisor at a time: the latest one to call it.
  void TakeDownAtExit();
  std::vector<Reaped> SweepLeftovers();
  void Boot(Sidecar descriptor);

 private:
  struct Child;
  struct Signals;

  // A boot failure's diagnostic, recorded right after its "sidecar:error" event.
  struct BootDiagnostic {
    LogLevel level;
    std::string text;
  };
  void FailBoot(const std::string& name, const std::string& reason,
                std::optional<BootDiagnostic> diagnostic = std::nullopt);
  void ProbeUntilReady(const Context& ctx, const Sidecar& sidecar);
  void WatchChild(const Context& ctx, const std::shared_ptr<Child>& child);
  void ApplyReveal(const Reveal& reveal);
  void React(const SupervisionState& state);
  void Supervise(const Context& ctx);
  void WatchSignals(const Context& ctx);
  void TakeDownAfterSignal(const Context& ctx, int signal);
  // Within exit(), for the supervisor of TakeDownAtExit.
  static void OnExit();

  SidecarHost& host_;
  std::vector<Sidecar> descriptors_;  // until Start
  std::vector<std::string> names_;    // of the executables, for the sweep
  const SupervisorOptions options_;
  const std::filesystem::path self_executable_;
  ReadinessGate gate_;
  SupervisionMonitor monitor_;
  ChildRegistry registry_;
  std::unique_ptr<Signals> signals_;  // once the handlers are installed
  TaskGroup tasks_;                   // last: stops before what its threads use
};

}  // namespace ostrel::sidecars
