#include "desktop/shell/sidecar_wiring.h"

#include "desktop/shell/config.h"
#include "desktop/shell/shell.h"

namespace ostrel::desktop {
namespace {

class NoSidecars : public SidecarSupervision {
 public:
  void KillAll() override {}
};

}  // namespace

std::unique_ptr<SidecarSupervision> StartSidecars(Shell& shell, const std::string&,
                                                  const std::filesystem::path&) {
  shell.SetSupervisionReadout(
      {.boot_failures =
           [] {
             return std::string("[]");
           },
       .supervision_state = [] { return std::string(R"({"kind":"healthy"})"); }});
  shell.ShowWindow(std::string(kBootErrorWindow));
  return std::make_unique<NoSidecars>();
}

}  // namespace ostrel::desktop
