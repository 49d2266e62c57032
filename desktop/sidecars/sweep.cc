/*
 * Finds the processes that run one of the sidecar executables and ends them. ReapPreviousRun works
 * out the candidate paths, lists the system's processes, keeps those whose path equals a candidate
 * as a whole string, and hands them to ReapWithin, which signals and reports them. The listing
 * depends on the platform: macOS parses the text of ps, Linux walks /proc. With no candidate path
 * or no list to be had, the sweep ends with an empty result and no error.
 */
#include "desktop/sidecars/sweep.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "desktop/sidecars/process.h"

#if defined(__APPLE__)
#include <unistd.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace ostrel::sidecars {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

#if defined(__APPLE__)

// On macOS the "comm" column is the full path under which the executable was started.
std::optional<std::vector<ListedProcess>> ListProcessesOfSystem() {
  auto started = ChildProcess::Spawn({.program = "/bin/ps", .arguments = {"-Ao", "pid=,comm="}});
  if (!started) return std::nullopt;
  started->stderr_pipe.Close();
  std::string text;
  char buffer[16 * 1024];
  // The pipe is read to its end before the wait below: a child blocked on a full pipe would never
  // exit.
  while (true) {
    const ssize_t size = ::read(started->stdout_pipe.get(), buffer, sizeof buffer);
    if (size > 0) {
      text.append(buffer, size);
    } else if (size == 0 || errno != EINTR) {
      break;
    }
  }
  (void)started->reaper->WaitAndCollect();
  return ParseProcessList(RepairUtf8(text));
}

#else

// Linux's ps prints only a bare name, so the paths come from each process's "exe" link; those of
// other users' processes cannot be read, and are not ours to sweep anyway.
std::optional<std::vector<ListedProcess>> ListProcessesOfSystem() {
  DIR* const folder = ::opendir("/proc");
  if (folder == nullptr) return std::nullopt;
  std::vector<ListedProcess> processes;
  while (const dirent* entry = ::readdir(folder)) {
    // Entries that are not a process, such as "self", have no number for a name.
    const auto pid = ParseInt<std::uint32_t>(entry->d_name);
    if (!pid) continue;
    char target[4096];
    const std::string link = fmt::format("/proc/{}/exe", *pid);
    // readlink adds no terminating null, so the length counts. A result that fills the buffer may
    // be cut short and is skipped, as is a process that has gone or has no readable link.
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) continue;
    // An executable replaced since the start reads with this suffix.
    const std::string_view path = TrimSuffix(std::string_view(target, size), " (deleted)");
    processes.push_back({*pid, RepairUtf8(path)});
  }
  ::closedir(folder);
  std::ranges::sort(processes, {}, &ListedProcess::pid);
  return processes;
}

#endif

}  // namespace

std::vector<std::string> SidecarBinaryPaths(const std::filesystem::path& self_executable,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  std::filesystem::path folder = self_executable.parent_path();
  if (self_executable.empty() || folder.empty()) return paths;
  // For example, /t/debug/deps/app looks in /t/debug.
  if (folder.filename() == "deps" && folder.has_parent_path()) folder = folder.parent_path();
  // Listed commands have had their UTF-8 repaired, so a path with broken bytes could not equal
  // one.
  const auto add = [&](const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (IsValidUtf8(text) && std::ranges::find(paths, text) == paths.end()) paths.push_back(text);
  };
  for (const std::string& name : names) {
    const std::filesystem::path joined = folder / name;
    std::error_code error;
    // Both spellings are kept because a process may be listed under the resolved file or under the
    // link it was started by. A missing file gives an error here and leaves just the plain path.
    if (const auto canonical = std::filesystem::canonical(joined, error); !error) add(canonical);
    add(joined);
  }
  return paths;
}

std::vector<ListedProcess> ParseProcessList(std::string_view text) {
  std::vector<ListedProcess> processes;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSuffix(line, "\r");
    // On a blank line the search gives npos, which min turns into the full length, so the line
    // becomes empty and is skipped below.
    line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
    const std::size_t blank = line.find_first_of(kBlanks);
    if (blank == std::string_view::npos) continue;
    std::string_view pid_text = line.substr(0, blank);
    if (pid_text.starts_with('+')) pid_text.remove_prefix(1);
    // Refuses "-5" and "x12" before the conversion; a number too large for 32 bits is caught by
    // the test of pid below.
    if (pid_text.empty() || !std::ranges::all_of(pid_text, IsDigit)) continue;
    const auto pid = ParseInt<std::uint32_t>(pid_text);
    std::string_view command = line.substr(blank + 1);
    // Blanks are dropped in front but kept inside and at the end, where they may belong to the
    // path.
    command.remove_prefix(std::min(command.find_first_not_of(kBlanks), command.size()));
    while (command.ends_with('\r') || command.ends_with('\n')) command.remove_suffix(1);
    if (!pid || command.empty()) continue;
    processes.push_back({*pid, std::string(command)});
  }
  return processes;
}

std::optional<std::vector<ListedProcess>> ListProcesses() { return ListProcessesOfSystem(); }

std::vector<Reaped> ReapWithin(const std::vector<ListedProcess>& matches, Duration grace,
                               Duration step, const OperatorOutput& output) {
  if (matches.empty()) return {};
  output(fmt::format("ostrel-shell: startup sweep — {} sidecar process(es) left by a previous run",
                     matches.size()));
  std::vector<std::unique_ptr<Supervised>> processes;
  processes.reserve(matches.size());
  for (const ListedProcess& match : matches) {
    processes.push_back(std::make_unique<ForeignProcess>(match.pid));
  }
  // The list of processes is given away here, so the report below works from matches and looks up
  // each pid among the forced ones.
  const std::vector<std::uint32_t> forced = TerminateThenForce(std::move(processes), grace, step);
  std::vector<Reaped> reaped;
  for (const ListedProcess& match : matches) {
    const bool was_forced = std::ranges::find(forced, match.pid) != forced.end();
    output(fmt::format("ostrel-shell: reaped pid {} via {} — {}", match.pid,
                       was_forced ? "SIGKILL" : "SIGTERM", match.command));
    reaped.push_back({.path = match.command, .pid = match.pid, .forced = was_forced});
  }
  return reaped;
}

std::vector<Reaped> ReapPreviousRun(const std::filesystem::path& self_executable,
                                    const std::vector<std::string>& names, Duration grace,
                                    Duration step, const OperatorOutput& output) {
  const std::vector<std::string> paths = SidecarBinaryPaths(self_executable, names);
  if (paths.empty()) return {};
  const std::optional<std::vector<ListedProcess>> processes = ListProcesses();
  if (!processes) return {};
  std::vector<ListedProcess> matches;
  for (const ListedProcess& process : *processes) {
    // Comparing full paths spares a program of the same name in another folder.
    if (std::ranges::find(paths, process.command) != paths.end()) matches.push_back(process);
  }
  return ReapWithin(matches, grace, step, output);
}

}  // namespace ostrel::sidecars
