/*
 * Checks how ports are read from the environment and what both descriptors contain, comparing
 * whole environment lists so that an extra, missing or reordered variable fails. The tests change
 * the variables of the test process itself and unset them again once they are read, since a
 * leftover port would alter later results.
 */
#include "desktop/sidecars/descriptor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrel::sidecars {
namespace {

std::string Env(const Sidecar& sidecar, std::string_view name) {
  for (const auto& [key, value] : sidecar.env) {
    if (key == name) return value;
  }
  return "(unset)";
}

TEST(DescriptorTest, ReadsAPortOrFallsBack) {
  // Spaces, a minus, a lone plus, a stray byte and a number past 65535 give 3030; "03031" is read
  // as decimal despite its leading zero.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"3031", 3031}, {"+3031", 3031}, {"03031", 3031}, {" 3031", 3030},  {"3031 ", 3030},
      {"-1", 3030},   {"+", 3030},     {"", 3030},      {"65535", 65535}, {"65536", 3030},
      {"0", 0},       {"+-1", 3030},   {"3\xff", 3030},
  };
  for (const auto& [value, port] : cases) {
    ::setenv("API_PORT", value, 1);
    EXPECT_EQ(PortFromEnv("API_PORT", 3030), port) << '"' << value << '"';
  }
  ::unsetenv("API_PORT");
  // Unset takes the null branch, apart from the empty string tried above.
  EXPECT_EQ(PortFromEnv("API_PORT", 3030), 3030);
}

TEST(DescriptorTest, BuildsTheDaemonAndThenTheGateway) {
  ::unsetenv("API_PORT");
  ::setenv("CHANNEL_PORT", "4000", 1);
  // The byte 0xFF is never valid in UTF-8, so the raw and the repaired path differ.
  const std::filesystem::path resources = "/app/Resources/\xffx";
  const auto sidecars = SidecarDescriptors("/data/dir", resources);
  ::unsetenv("CHANNEL_PORT");

  // Stops the test here on a wrong count, since the indexing below needs two entries.
  ASSERT_EQ(sidecars.size(), 2u);
  const Sidecar& daemon = sidecars[0];
  const Sidecar& gateway = sidecars[1];
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(daemon.service, SidecarService::kDaemon);
  EXPECT_EQ(daemon.name, "ostrel-daemon");
  EXPECT_EQ(daemon.port, 3030);
  EXPECT_EQ(daemon.cwd, resources / "daemon-runtime");  // the exact bytes
  const std::vector<std::pair<std::string, std::string>> daemon_env = {
      {"API_PORT", "3030"},
      {"OSTREL_DATA_DIR", "/data/dir"},
      {"OSTREL_MIGRATIONS_DIR", "/app/Resources/\uFFFDx/migrations"},
      {"API_GATEWAY_URL", "http://localhost:3032"},  // whatever CHANNEL_PORT says
      {"DAEMON_ENV", "production"},
      {"OSTREL_PARENT_PID", pid}};
  EXPECT_EQ(daemon.env, daemon_env);

  EXPECT_EQ(gateway.service, SidecarService::kGateway);
  EXPECT_EQ(gateway.name, "ostrel-gateway");
  EXPECT_EQ(gateway.port, 4000);
  EXPECT_FALSE(gateway.cwd);
  const std::vector<std::pair<std::string, std::string>> gateway_env = {
      {"CHANNEL_PORT", "4000"},
      {"OSTREL_DATA_DIR", "/data/dir"},
      {"CHANNEL_ALLOWED_ORIGINS", "app://localhost,http://localhost:5173"},
      {"OSTREL_PARENT_PID", pid}};
  EXPECT_EQ(gateway.env, gateway_env);
  EXPECT_EQ(Env(daemon, "OSTREL_DATA_DIR"), Env(gateway, "OSTREL_DATA_DIR"));
}

}  // namespace
}  // namespace ostrel::sidecars
