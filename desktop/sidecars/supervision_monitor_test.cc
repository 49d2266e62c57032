/*
 * Drives the monitor on one thread with made-up probe outcomes and exits, and compares what it
 * reports, mostly as JSON. NewArmedMonitor gives a monitor that already counts, with the daemon
 * listed before the gateway; Feed sends it a series of probes and collects one report for each.
 * The tests that build the monitor themselves do so to look at the time before arming or at a list
 * with one sidecar.
 */
#include "desktop/sidecars/supervision_monitor.h"

#include <gtest/gtest.h>

#include <memory>

namespace ostrel::sidecars {
namespace {

using enum SidecarService;

const ProbeOutcome kHealthy = ProbeHealthy{};
const ProbeOutcome kUnhealthy = ProbeUnhealthy{503};
const ProbeOutcome kUnreachable = ProbeUnreachable{};

// Returned by pointer because the mutex inside makes the monitor impossible to move or copy.
std::unique_ptr<SupervisionMonitor> NewArmedMonitor() {
  auto monitor =
      std::make_unique<SupervisionMonitor>(std::vector<std::pair<SidecarService, std::string>>{
          {kDaemon, "ostrel-daemon"}, {kGateway, "ostrel-gateway"}});
  monitor->Arm();
  return monitor;
}

// What each step reports, as JSON, or "" for nothing.
std::vector<std::string> Feed(SupervisionMonitor& monitor,
                              const std::vector<std::pair<SidecarService, ProbeOutcome>>& steps) {
  std::vector<std::string> reports;
  for (const auto& [service, outcome] : steps) {
    const auto changed = monitor.NoteProbe(service, outcome);
    // An empty string keeps the reports in step with the probes, so a test also proves at which
    // probe nothing was told.
    reports.push_back(changed ? SupervisionStateJson(*changed) : "");
  }
  return reports;
}

TEST(SupervisionMonitorTest, ChangesAtTheThirdFailureInARowByTheLastKind) {
  auto armed = NewArmedMonitor();
  SupervisionMonitor& monitor = *armed;
  EXPECT_EQ(SupervisionStateJson(monitor.state()), R"({"kind":"healthy"})");
  EXPECT_EQ(Feed(monitor, {{kGateway, kUnreachable},
                           {kGateway, kUnreachable},
                           {kGateway, kUnreachable},
                           {kGateway, kHealthy}}),
            (std::vector<std::string>{"", "", R"({"kind":"down","sidecar":"gateway"})",
                                      R"({"kind":"healthy"})"}));

  // Two, a success, two more: the count starts again.
  EXPECT_EQ(Feed(monitor, {{kDaemon, kUnhealthy},
                           {kDaemon, kUnhealthy},
                           {kDaemon, kHealthy},
                           {kDaemon, kUnhealthy},
                           {kDaemon, kUnhealthy}}),
            std::vector<std::string>(5, ""));

  // The kinds share one counter; past the threshold each failure sets its own health.
  EXPECT_EQ(Feed(monitor, {{kGateway, kUnreachable},
                           {kGateway, kUnreachable},
                           {kGateway, kUnhealthy},
                           {kGateway, kUnreachable}}),
            (std::vector<std::string>{"", "", R"({"kind":"degraded","sidecar":"gateway"})",
                                      R"({"kind":"down","sidecar":"gateway"})"}));
}

TEST(SupervisionMonitorTest, NamesTheWorstSidecarTheDaemonFirst) {
  auto armed = NewArmedMonitor();
  SupervisionMonitor& monitor = *armed;
  const auto three = [](SidecarService service, const ProbeOutcome& outcome) {
    // Parentheses pick the vector's count constructor: three copies of one step, just enough to
    // reach kFailuresToChange.
    return std::vector<std::pair<SidecarService, ProbeOutcome>>(3, {service, outcome});
  };
  EXPECT_EQ(Feed(monitor, three(kGateway, kUnreachable)).back(),
            R"({"kind":"down","sidecar":"gateway"})");
  // Both are down now. The kind is the same as before, but the named sidecar differs, and that
  // alone counts as a change.
  EXPECT_EQ(Feed(monitor, three(kDaemon, kUnreachable)).back(),
            R"({"kind":"down","sidecar":"daemon"})");
  // One good probe clears the daemon, and the gateway, still down from before, is named again.
  EXPECT_EQ(Feed(monitor, {{kDaemon, kHealthy}}).back(), R"({"kind":"down","sidecar":"gateway"})");

  auto both = NewArmedMonitor();
  Feed(*both, three(kGateway, kUnhealthy));
  // A tie at degraded goes to the daemon as well, since it is listed first.
  EXPECT_EQ(Feed(*both, three(kDaemon, kUnhealthy)).back(),
            R"({"kind":"degraded","sidecar":"daemon"})");
}

TEST(SupervisionMonitorTest, CountsNothingUntilArmedAndAnExitForGood) {
  SupervisionMonitor monitor({{kDaemon, "ostrel-daemon"}, {kGateway, "ostrel-gateway"}});
  // Neither this exit nor the three probes may leave a mark, or the state after arming would not
  // be healthy.
  EXPECT_FALSE(monitor.NoteExit(kGateway));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(monitor.NoteProbe(kGateway, kUnreachable));
  monitor.Arm();
  // Had the probes counted, this one would be the fourth failure and report down.
  EXPECT_FALSE(monitor.NoteProbe(kGateway, kUnreachable));
  EXPECT_EQ(monitor.state(), SupervisionState::Healthy());

  ASSERT_EQ(monitor.NoteExit(kGateway), SupervisionState::Down(kGateway));
  // After an exit a good probe changes nothing, unlike after failed probes alone.
  EXPECT_FALSE(monitor.NoteProbe(kGateway, kHealthy));
  EXPECT_EQ(monitor.state(), SupervisionState::Down(kGateway));
}

TEST(SupervisionMonitorTest, KnowsItsSidecarsByService) {
  SupervisionMonitor monitor({{kGateway, "ostrel-gateway"}});
  monitor.Arm();
  EXPECT_EQ(monitor.NameOf(kGateway), "ostrel-gateway");
  EXPECT_EQ(monitor.NameOf(kDaemon), "unknown sidecar");
  // A service that is not in the list is ignored, even when armed.
  EXPECT_FALSE(monitor.NoteExit(kDaemon));
  EXPECT_EQ(monitor.services().size(), 1u);
}

TEST(SupervisionMonitorTest, WritesItsStatesForTheInterfaceAndTheLog) {
  EXPECT_EQ(SupervisionChangedJson(SupervisionState::Degraded(kDaemon)),
            R"({"state":{"kind":"degraded","sidecar":"daemon"}})");
  EXPECT_EQ(SupervisionStateDebug(SupervisionState::Down(kGateway)), "Down { sidecar: Gateway }");
  EXPECT_EQ(ProbeOutcomeDebug(kUnhealthy), "Unhealthy(503)");
}

}  // namespace
}  // namespace ostrel::sidecars
