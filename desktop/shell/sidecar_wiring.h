#pragma once

// Where the shell meets the sidecars' supervision: set-up builds the descriptors, the readiness
// gate, the monitor and the registry, and boots both sidecars; the gate shows a window through
// the shell. Runs on the GUI thread.

#include <filesystem>
#include <memory>
#include <string>

namespace ostrel::desktop {

class Shell;

// Keeps the sidecars' state alive for the application's life.
class SidecarSupervision {
 public:
  virtual ~SidecarSupervision() = default;
  // Takes every started sidecar down (terminate, then force). Safe to call more than once.
  virtual void KillAll() = 0;
};

std::unique_ptr<SidecarSupervision> StartSidecars(Shell& shell, const std::string& data_directory,
                                                  const std::filesystem::path& resource_directory);

}  // namespace ostrel::desktop
