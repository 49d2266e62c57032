#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "desktop/sidecars/child_registry.h"

namespace ostrel::sidecars {

// One process of the list: its pid and the full path of its executable.
struct ListedProcess {
  std::uint32_t pid;
  std::string command;

  friend bool operator==(const ListedProcess&, const ListedProcess&) = default;
};

// A swept process.
struct Reaped {
  std::string path;
  std::uint32_t pid;
  bool forced;  // still alive after the grace, and sent SIGKILL

  friend bool operator==(const Reaped&, const Reaped&) = default;
};

// Where sidecars named `names` would lie beside the shell at `self_executable` (in the parent
// of its folder when that is "deps"): for each name, the canonical path when the file exists,
// then the plain one, each once.
std::vector<std::string> SidecarBinaryPaths(const std::filesystem::path& self_executable,
                                            const std::vector<std::string>& names);

// The lines of "ps -Ao pid=,comm=". Lines that do not parse are skipped.
std::vector<ListedProcess> ParseProcessList(std::string_view text);

// Every process whose executable path this system can tell: "/bin/ps" on macOS, /proc on Linux,
// whose ps prints bare names. Nothing if the list cannot be had.
std::optional<std::vector<ListedProcess>> ListProcesses();

// Takes `matches` down as ChildRegistry::KillAll does, and reports each on `output`.
std::vector<Reaped> ReapWithin(const std::vector<ListedProcess>& matches, Duration grace,
                               Duration step, const OperatorOutput& output);

// Sweeps every process that runs one of the sidecar executables beside the shell, whoever
// started it: a sidecar left by an earlier run would hold its port.
std::vector<Reaped> ReapPreviousRun(const std::filesystem::path& self_executable,
                                    const std::vector<std::string>& names, Duration grace,
                                    Duration step, const OperatorOutput& output);

}  // namespace ostrel::sidecars
