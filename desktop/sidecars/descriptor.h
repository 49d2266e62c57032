#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::sidecars {

// Which sidecar is meant, in boot order.
enum class SidecarService { kDaemon, kGateway };

// "daemon" or "gateway", as the interface knows them.
std::string_view ServiceName(SidecarService service);
// "Daemon" or "Gateway", for diagnostics.
std::string_view ServiceDebugName(SidecarService service);

// The origin under which the shell serves the built-in interface to its windows.
inline constexpr std::string_view kInterfaceOrigin = "app://localhost";

// Everything needed to start one sidecar.
struct Sidecar {
  SidecarService service;
  // The executable's file name, also the sidecar's label in events, failures and diagnostics.
  std::string name;
  // Checked free on 127.0.0.1 before the start, and given to the sidecar in `env`.
  std::uint16_t port;
  // Added to the shell's environment, in order; each replaces a variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; none keeps the shell's.
  std::optional<std::filesystem::path> cwd;
};

// The port that the variable names: an optional "+" and decimal digits up to 65535, nothing else;
// `fallback` when it is unset, not valid UTF-8, or anything else. "0" is 0.
std::uint16_t PortFromEnv(const char* variable, std::uint16_t fallback);

// The daemon's descriptor, then the gateway's, with the ports of API_PORT (3030) and CHANNEL_PORT
// (3032). `data_dir` is passed to both unchanged; the daemon runs in `resource_dir`'s
// "daemon-runtime" and is told where the migrations lie. The daemon is always told the gateway is
// at port 3032, since that is where it looks whatever CHANNEL_PORT says.
std::vector<Sidecar> SidecarDescriptors(const std::string& data_dir,
                                        const std::filesystem::path& resource_dir,
                                        std::string_view interface_origin = kInterfaceOrigin);

}  // namespace ostrel::sidecars
