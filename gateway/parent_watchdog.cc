#include "gateway/parent_watchdog.h"

#include <unistd.h>

#include <memory>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace ostrel::gateway {

std::optional<std::int64_t> ParseSupervisor(std::string_view declared) {
  const std::optional<std::int64_t> number = ParseInt<std::int64_t>(declared);
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

bool IsOrphaned(std::string_view declared, pid_t current_parent) {
  const std::optional<std::int64_t> supervisor = ParseSupervisor(declared);
  return supervisor && *supervisor != current_parent;
}

void StartParentWatchdog(Lifecycle& lifecycle, std::string declared, std::function<void()> orphaned,
                         WatchdogOptions options) {
  if (!ParseSupervisor(declared)) return;
  if (!options.current_parent) options.current_parent = [] { return ::getppid(); };
  auto watch = std::make_shared<std::optional<TaskGroup>>();

  auto start = [watch, declared, orphaned = std::move(orphaned),
                options](const Context&) -> Result<void> {
    watch->emplace();
    (*watch)->Spawn("parent watchdog", [declared, orphaned, options](const Context& ctx) {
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
