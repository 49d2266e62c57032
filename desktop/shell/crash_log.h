#pragma once

// Crash logs: one file per crash, "shell-<Unix time in ms>.log" in a folder of its own, of which
// the newest 20 are kept.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace ostrel::desktop {

inline constexpr int kCrashLogsKept = 20;

// Writes `report` as a new log named after `unix_ms` (the next free millisecond when that one is
// taken), then deletes all but the newest kCrashLogsKept. Returns the file written.
Result<std::filesystem::path> WriteCrashLog(const std::filesystem::path& folder,
                                            std::int64_t unix_ms, std::string_view report);

// From now on, a terminate (an exception that nothing caught, a noexcept broken) writes a crash
// log into `folder` and a line to standard error before the process aborts.
void InstallCrashHook(std::filesystem::path folder);

}  // namespace ostrel::desktop
