#include "desktop/shell/sidecar_wiring.h"

#include <algorithm>

#include "desktop/shell/config.h"
#include "desktop/shell/shell.h"
#include "desktop/sidecars/supervisor.h"

namespace ostrel::desktop {
namespace {

// The sidecars' view of the shell: its windows and events. Every call queues its work to the
// GUI thread and returns at once.
class ShellHost : public sidecars::SidecarHost {
 public:
  explicit ShellHost(Shell& shell) : shell_(shell) {}

  bool ShowWindow(std::string_view show, std::string_view) override {
    // Both windows are declared in the configuration, so whether `show` exists is known here
    // without asking the GUI thread; ShowWindow hides every other window.
    const bool known =
        std::any_of(std::begin(kWindows), std::end(kWindows),
                    [&](const WindowConfig& window) { return window.label == show; });
    if (known) shell_.ShowWindow(std::string(show));
    return known;
  }

  Result<void> Emit(std::string_view event, std::string_view payload_json) override {
    shell_.Emit(std::string(event), std::string(payload_json));
    return {};
  }

  void Exit(int status) override { shell_.RequestExit(status, /*restart=*/false); }

 private:
  Shell& shell_;
};

class Supervision : public SidecarSupervision {
 public:
  Supervision(Shell& shell, const std::string& data_directory,
              const std::filesystem::path& resource_directory)
      : shell_(shell),
        host_(shell),
        supervisor_(host_, sidecars::SidecarDescriptors(data_directory, resource_directory)) {
    shell.SetSupervisionReadout(
        {.boot_failures =
             [this] { return sidecars::SidecarFailuresJson(supervisor_.BootFailures()); },
         .supervision_state =
             [this] { return sidecars::SupervisionStateJson(supervisor_.State()); }});
    supervisor_.Start();
  }

  ~Supervision() override { shell_.SetSupervisionReadout({}); }

  void KillAll() override { supervisor_.KillAll(); }

 private:
  Shell& shell_;
  ShellHost host_;
  sidecars::SidecarSupervisor supervisor_;
};

}  // namespace

std::unique_ptr<SidecarSupervision> StartSidecars(Shell& shell, const std::string& data_directory,
                                                  const std::filesystem::path& resource_directory) {
  return std::make_unique<Supervision>(shell, data_directory, resource_directory);
}

}  // namespace ostrel::desktop
