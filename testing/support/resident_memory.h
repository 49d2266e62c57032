#pragma once

// The resident memory of a process, as Linux reports it in /proc/PID/status (VmRSS, VmHWM).

#include <fmt/format.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

#include "testing/support/sanitized.h"

namespace ostrel::test {

// False in a build under ASan or TSan: their allocators hold freed blocks back (in quarantine or
// their own arenas), so a process of this build says nothing of what it gives back.
inline constexpr bool kResidentMemoryTellsWhatIsFreed = !kSanitizedBuild;

// A line of /proc/PID/status in MiB; -1 when the process is gone or the system has no /proc.
inline double StatusMiB(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return static_cast<double>(std::stoll(line.substr(field.size() + 1))) / 1024;
    }
  }
  return -1;
}

// What is resident now, in MiB.
inline double ResidentMiB(pid_t pid) { return StatusMiB(pid, "VmRSS"); }
// The most that has been resident at once since the process began, in MiB.
inline double PeakResidentMiB(pid_t pid) { return StatusMiB(pid, "VmHWM"); }

}  // namespace ostrel::test
