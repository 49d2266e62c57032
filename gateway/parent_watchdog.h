#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "gateway/lifecycle.h"

namespace ostrel::gateway {

// The supervisor that `declared` names: a positive decimal integer with an optional sign, however
// many digits; nothing otherwise. One beyond any process identifier names no process, so it is
// never the parent; one too large for 64 bits reads as the largest 64-bit number.
std::optional<std::int64_t> ParseSupervisor(std::string_view declared);

// Whether the process has lost the supervisor it was given: `declared` names one, and it is not
// the current parent.
bool IsOrphaned(std::string_view declared, pid_t current_parent);

struct WatchdogOptions {
  Duration interval = 1s;
  std::function<pid_t()> current_parent;  // getppid when empty
};

// When `declared` (the text of OSTREL_PARENT_PID) names a supervisor, appends the hook that
// watches for the parent to change, every interval from the start on, and then calls `orphaned`
// once and stops watching. The desktop shell starts the gateway; when the shell is gone, the
// gateway must not go on holding its port and its database.
void StartParentWatchdog(Lifecycle& lifecycle, std::string declared, std::function<void()> orphaned,
                         WatchdogOptions options = {});

}  // namespace ostrel::gateway
