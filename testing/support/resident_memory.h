#pragma once

// The resident memory of a process, as Linux reports it in /proc/PID/status (VmRSS).

#include <fmt/format.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace ostrel::test {

// In MiB; -1 when the process is gone or the system has no /proc.
inline double ResidentMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return static_cast<double>(std::stoll(line.substr(6))) / 1024;
  }
  return -1;
}

}  // namespace ostrel::test
