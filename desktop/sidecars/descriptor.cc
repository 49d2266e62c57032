/*
 * Builds the start descriptors of both sidecars from the environment, the data folder and the
 * resource folder. PortFromEnv settles each port once, and that number goes both into the
 * descriptor and, as plain decimal text, into the sidecar's own variables, so the two agree.
 * Nothing is started here.
 */
#include "desktop/sidecars/descriptor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace ostrel::sidecars {

std::string_view ServiceName(SidecarService service) {
  // Any value but kDaemon counts as the gateway, so a third service would need its own case here
  // and below.
  return service == SidecarService::kDaemon ? "daemon" : "gateway";
}

std::string_view ServiceDebugName(SidecarService service) {
  return service == SidecarService::kDaemon ? "Daemon" : "Gateway";
}

std::uint16_t PortFromEnv(const char* variable, std::uint16_t fallback) {
  const char* const value = std::getenv(variable);
  if (value == nullptr) return fallback;
  std::string_view text = value;
  if (!IsValidUtf8(text)) return fallback;
  // "+-1" loses its plus here, then fails the digit check on "-1".
  if (text.starts_with('+')) text.remove_prefix(1);
  // ParseInt alone would take a sign of its own.
  if (text.empty() || !std::ranges::all_of(text, IsDigit)) return fallback;
  // "65536" is all digits but does not fit 16 bits, so it gives the fallback.
  return ParseInt<std::uint16_t>(text).value_or(fallback);
}

std::vector<Sidecar> SidecarDescriptors(const std::string& data_dir,
                                        const std::filesystem::path& resource_dir,
                                        std::string_view interface_origin) {
  const std::uint16_t daemon_port = PortFromEnv("API_PORT", 3030);
  const std::uint16_t gateway_port = PortFromEnv("CHANNEL_PORT", 3032);
  // Environment text gets invalid UTF-8 replaced, while cwd below keeps the path's exact bytes.
  const std::string migrations_dir = RepairUtf8((resource_dir / "migrations").native());
  const std::string parent_pid = std::to_string(::getpid());

  Sidecar daemon{
      .service = SidecarService::kDaemon,
      .name = "ostrel-daemon",
      .port = daemon_port,
      .env = {{"API_PORT", std::to_string(daemon_port)},
              {"OSTREL_DATA_DIR", data_dir},
              {"OSTREL_MIGRATIONS_DIR", migrations_dir},
              {"API_GATEWAY_URL", "http://localhost:3032"},
              {"DAEMON_ENV", "production"},
              {"OSTREL_PARENT_PID", parent_pid}},
      .cwd = resource_dir / "daemon-runtime",
  };
  Sidecar gateway{
      .service = SidecarService::kGateway,
      .name = "ostrel-gateway",
      .port = gateway_port,
      .env = {{"CHANNEL_PORT", std::to_string(gateway_port)},
              {"OSTREL_DATA_DIR", data_dir},
              {"CHANNEL_ALLOWED_ORIGINS", std::string(interface_origin) + ",http://localhost:5173"},
              {"OSTREL_PARENT_PID", parent_pid}},
  };
  std::vector<Sidecar> descriptors;
  descriptors.push_back(std::move(daemon));
  descriptors.push_back(std::move(gateway));
  return descriptors;
}

}  // namespace ostrel::sidecars
