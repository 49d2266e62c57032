/*
 * Checks the gate on one thread: when the count completes, which lines a tail keeps, how later
 * failures add up, and what the JSON looks like. Each test builds its own gates, so no state
 * passes between them.
 */
#include "desktop/sidecars/readiness_gate.h"

#include <gtest/gtest.h>

namespace ostrel::sidecars {
namespace {

TEST(ReadinessGateTest, RevealsOnceTheLastSidecarHasArrived) {
  ReadinessGate ready(2);
  EXPECT_FALSE(ready.Arrive(std::nullopt));
  // With two expected, the first arrival gives nothing and this second one completes the count.
  const auto both = ready.Arrive(std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->ready());
  EXPECT_TRUE(ready.failures().empty());

  ReadinessGate failed(2);
  const SidecarFailure port{"ostrel-daemon", "port :3030 is taken", {}};
  EXPECT_FALSE(failed.Arrive(port));
  // The failures of both arrivals must be in the Reveal, not just the one that completed the
  // count.
  const auto reveal = failed.Arrive(SidecarFailure{"ostrel-gateway", "no answer", {}});
  ASSERT_TRUE(reveal);
  EXPECT_FALSE(reveal->ready());
  ASSERT_EQ(reveal->failures.size(), 2u);
  EXPECT_EQ(reveal->failures[0], port);  // in arrival order
}

TEST(ReadinessGateTest, KeepsTheLastFiftyLinesOfEachSidecar) {
  ReadinessGate gate(2);
  for (int i = 1; i <= 51; ++i) gate.RecordStderr("ostrel-gateway", "line " + std::to_string(i));
  gate.RecordStderr("ostrel-daemon", "only line");

  const SidecarFailure failure = gate.BuildFailure("ostrel-gateway", "died");
  ASSERT_EQ(failure.stderr_lines.size(), 50u);
  EXPECT_EQ(failure.stderr_lines.front(), "line 2");
  EXPECT_EQ(failure.stderr_lines.back(), "line 51");
  EXPECT_EQ(gate.BuildFailure("ostrel-daemon", "died").stderr_lines,
            std::vector<std::string>{"only line"});
  // A name that never wrote still yields a failure, with no lines.
  EXPECT_TRUE(gate.BuildFailure("ostrel-silent", "died").stderr_lines.empty());
  EXPECT_TRUE(gate.failures().empty());  // built, not recorded
}

TEST(ReadinessGateTest, AddsRuntimeFailuresToTheList) {
  ReadinessGate gate(1);
  (void)gate.Arrive(std::nullopt);
  gate.RecordStderr("ostrel-daemon", "panic");
  const auto first =
      gate.NoteRuntimeFailure("ostrel-daemon", "sidecar died while the app was running");
  // The first call's result is a copy, so it must still hold one failure after this second one is
  // recorded.
  const auto second = gate.NoteRuntimeFailure("ostrel-daemon", "again");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].stderr_lines, std::vector<std::string>{"panic"});
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(gate.failures(), second);
}

TEST(ReadinessGateTest, WritesFailuresAsJsonWithEveryKey) {
  EXPECT_EQ(SidecarFailuresJson(
                {{"ostrel-daemon", "said \"no\"", {}}, {"ostrel-gateway", "r", {"a\tb", "ç"}}}),
            R"([{"name":"ostrel-daemon","reason":"said \"no\"","stderr":[]},)"
            R"({"name":"ostrel-gateway","reason":"r","stderr":["a\tb","ç"]}])");
  EXPECT_EQ(SidecarFailuresJson({}), "[]");
}

}  // namespace
}  // namespace ostrel::sidecars
