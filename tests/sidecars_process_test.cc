// Boots the real gateway beside a fake daemon, as the desktop shell does, and takes both down.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/sidecars/supervisor.h"
#include "desktop/sidecars/test_doubles.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"

namespace ostrel::sidecars {
namespace {

TEST(SidecarsProcessTest, BootsTheGatewayAndTakesItDownWithinTheGrace) {
  const test::TempDir dir;
  const std::filesystem::path app = dir / "app";
  const std::filesystem::path resources = dir / "resources";
  test::InstallFakeSidecar(app, "ostrel-daemon", "");
  // A copy, not a link: the shell's sweep of leftover sidecars goes by the executable's real path,
  // and would otherwise end the gateways that other tests run from the build folder.
  std::filesystem::copy_file(OSTREL_GATEWAY_PROGRAM, app / "ostrel-gateway");
  std::filesystem::create_directories(resources / "daemon-runtime");
  ::setenv("API_PORT", std::to_string(test::FreePort()).c_str(), 1);
  ::setenv("CHANNEL_PORT", std::to_string(test::FreePort()).c_str(), 1);

  test::RecordingHost host;
  std::mutex mutex;
  std::vector<std::string> output;
  auto supervisor = std::make_unique<SidecarSupervisor>(
      host, SidecarDescriptors(dir / "data", resources),
      SupervisorOptions{.self_executable = app / "ostrel_desktop",
                        .output = [&](std::string_view line) {
                          const std::lock_guard lock(mutex);
                          output.emplace_back(line);
                        }});
  supervisor->Start();
  ASSERT_TRUE(test::Eventually([&] { return !host.shown().empty(); }));
  EXPECT_EQ(host.shown(), std::vector<std::string>{"main over boot-error"});
  EXPECT_EQ(host.events("sidecar:ready").size(), 2u);
  EXPECT_TRUE(supervisor->BootFailures().empty());

  supervisor.reset();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(output, std::vector<std::string>{
                        "ostrel-shell: shutting down — SIGTERM to 2 sidecar process(es)"});
  EXPECT_TRUE(host.events("supervision-changed").empty());
}

}  // namespace
}  // namespace ostrel::sidecars
