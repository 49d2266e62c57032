#pragma once

// For tests only: real child processes from the fake sidecar program built beside them.

#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "testing/support/must.h"

namespace ostrel::sidecars::test {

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
  ostrel::test::Must(WriteFile(path.native() + ".script", script));
  return path;
}

}  // namespace ostrel::sidecars::test
