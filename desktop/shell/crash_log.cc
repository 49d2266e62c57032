/*
 * Turns a terminate into a log file and one line on standard error, then aborts. InstallCrashHook
 * stores the folder first and only then sets the handler, which describes the current exception,
 * builds a short report and passes both to WriteCrashLog. Each successful write ends by pruning
 * the folder, so no separate clean-up step is needed.
 */
#include "desktop/shell/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "desktop/shell/config.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> CrashTime(const fs::path& file) {
  const std::string name = file.filename().string();
  if (!name.starts_with("shell-") || !name.ends_with(".log")) return std::nullopt;
  // The six characters of "shell-" and the four of ".log" come off: "shell-2020.log" has 14, so 4
  // are taken from offset 6, giving 2020.
  return ParseInt<std::int64_t>(std::string_view(name).substr(6, name.size() - 10));
}

// Files whose name yields no time are neither counted nor removed. A log that cannot be deleted is
// passed over, so it does not turn a written report into a failure.
void Prune(const fs::path& folder) {
  std::vector<std::pair<std::int64_t, fs::path>> logs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (auto time = CrashTime(entry.path())) logs.emplace_back(*time, entry.path());
  }
  if (logs.size() <= kCrashLogsKept) return;
  std::sort(logs.begin(), logs.end(), std::greater<>());
  for (std::size_t i = kCrashLogsKept; i < logs.size(); ++i) fs::remove(logs[i].second, error);
}

// The terminate handler takes no arguments, so the folder reaches it through this static.
fs::path& HookFolder() {
  static fs::path folder;
  return folder;
}

std::string Describe(std::exception_ptr exception) {
  if (!exception) return "terminate called without an active exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return std::string("uncaught exception: ") + error.what();
  } catch (...) {
    return "uncaught exception of an unknown type";
  }
}

[[noreturn]] void OnTerminate() {
  const std::string cause = Describe(std::current_exception());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string report =
      std::string(kProductName) + " " + std::string(kVersion) + " crashed\n" + cause + "\n";
  auto written = WriteCrashLog(HookFolder(), now, report);
  std::fprintf(stderr, "ostrel-shell: %s (%s)\n", cause.c_str(),
               written ? written->c_str() : written.error().text().c_str());
  std::abort();
}

}  // namespace

Result<fs::path> WriteCrashLog(const fs::path& folder, std::int64_t unix_ms,
                               std::string_view report) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Fail("create {}: {}", folder.string(), error.message());
  for (std::int64_t time = unix_ms;; ++time) {
    fs::path file = folder / ("shell-" + std::to_string(time) + ".log");
    // O_EXCL makes the creation fail when the name is taken, so a second crash in the same
    // millisecond does not overwrite the first one's log; only that error moves on to the next
    // number.
    auto fd = OpenFile(file.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      const auto* code = fd.error().As<std::error_code>();
      if (code != nullptr && *code == std::errc::file_exists) continue;
      return Fail(fd.error());
    }
    TRY(WriteAll(fd->get(), report));
    fd->Close();
    // Pruning comes after the write, so a failed write costs no older log.
    Prune(folder);
    return file;
  }
}

void InstallCrashHook(fs::path folder) {
  HookFolder() = std::move(folder);
  std::set_terminate(OnTerminate);
}

}  // namespace ostrel::desktop
