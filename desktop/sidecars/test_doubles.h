#pragma once

// For tests only: real child processes from the fake sidecar program built beside them, and a
// host that records what supervision asks of it.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "desktop/sidecars/host.h"
#include "testing/support/must.h"

namespace ostrel::test {

// The fake sidecar program, which the build puts beside the test program.
inline std::filesystem::path FakeSidecarProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_sidecar";
}

// A copy of the fake, not a link, so that the system lists it under this path: `folder`/`name`,
// following `script` (see the fake's main.cc).
inline std::filesystem::path InstallFakeSidecar(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view script) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / name;
  std::filesystem::copy_file(FakeSidecarProgram(), path,
                             std::filesystem::copy_options::overwrite_existing);
  Must(WriteFile(path.native() + ".script", script));
  return path;
}

// Stands in for the shell's windows and event loop.
class RecordingHost final : public sidecars::SidecarHost {
 public:
  bool ShowWindow(std::string_view show, std::string_view hide) override {
    const std::lock_guard lock(mutex_);
    shown_.push_back(std::string(show) + " over " + std::string(hide));
    return true;
  }
  Result<void> Emit(std::string_view event, std::string_view payload) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
  // Puts a diagnostic in the same timeline as the events, as "log <text>".
  void Note(std::string_view text) {
    const std::lock_guard lock(mutex_);
    events_.push_back("log " + std::string(text));
  }
  void Exit(int status) override {
    const std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }

  std::vector<std::string> shown() const {
    const std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of that name, by their payloads.
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> payloads;
    for (const std::string& event : events()) {
      if (const auto parts = Cut(event, " "); parts && parts->first == name) {
        payloads.emplace_back(parts->second);
      }
    }
    return payloads;
  }
  std::vector<int> exits() const {
    const std::lock_guard lock(mutex_);
    return exits_;
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    shown_.clear();
    events_.clear();
    exits_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
  std::vector<std::string> events_;
  std::vector<int> exits_;
};

}  // namespace ostrel::test
