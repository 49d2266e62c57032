/*
 * Decides whether the declared supervisor is still the parent, and appends a hook that looks again
 * at every interval. ParseSupervisor decides whether to arm at all, and each look uses it again
 * through IsOrphaned. The hook's start spawns the watch and its stop joins it, so `orphaned`,
 * which runs inside the watch, must only ask for the shutdown: stopping the lifecycle from there
 * would wait for itself.
 */
#include "gateway/parent_watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace ostrel::gateway {

std::optional<std::int64_t> ParseSupervisor(std::string_view declared) {
  if (const std::optional<std::int64_t> number = ParseInt<std::int64_t>(declared)) {
    if (*number <= 0) return std::nullopt;
    return number;
  }
  // A positive decimal too large to read names no process at all, so it is no parent either:
  // it reads as the largest number, which no process identifier reaches.
  std::string_view digits = declared;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // all_of holds for an empty range, so without the test for empty a lone "+" would pass as a
  // number.
  if (digits.empty() || !std::ranges::all_of(digits, IsDigit)) {
    return std::nullopt;
  }
  return std::numeric_limits<std::int64_t>::max();
}

bool IsOrphaned(std::string_view declared, pid_t current_parent) {
  const std::optional<std::int64_t> supervisor = ParseSupervisor(declared);
  // Compared in 64 bits, so 99999999999 is not cut down to a pid_t that might match.
  return supervisor && *supervisor != current_parent;
}

void StartParentWatchdog(Lifecycle& lifecycle, std::string declared, std::function<void()> orphaned,
                         WatchdogOptions options) {
  if (!ParseSupervisor(declared)) return;
  if (!options.current_parent) options.current_parent = [] { return ::getppid(); };
  // Shared, since both actions reach the same group and a std::function needs a callable that can
  // be copied.
  auto watch = std::make_shared<std::optional<TaskGroup>>();

  auto start = [watch, declared, orphaned = std::move(orphaned),
                options](const Context&) -> Result<void> {
    watch->emplace();
    (*watch)->Spawn("parent watchdog", [declared, orphaned, options](const Context& ctx) {
      // The sleep comes first, so the first look is one interval after the start. It gives false
      // once the watch is cancelled, which ends the loop.
      while (ctx.Sleep(options.interval)) {
        if (!IsOrphaned(declared, options.current_parent())) continue;
        Log().Error("supervisor is gone — shutting down so no port is left held",
                    {{"supervisor", declared}, {"reparentedTo", options.current_parent()}});
        orphaned();
        return;
      }
    });
    Log().Info("parent watchdog armed", {{"supervisor", declared}, {"interval", options.interval}});
    return {};
  };
  auto stop = [watch](const Context&) -> Result<void> {
    watch->reset();  // Cancels and joins the watch.
    return {};
  };
  lifecycle.Append({"watchdog", std::move(start), std::move(stop)});
}

}  // namespace ostrel::gateway
