#pragma once

// The shell's update of itself: read the channel's manifest, take only a newer version, check
// its signature against the key built into the shell before anything is unpacked, and put it in
// place in one step. The caller then restarts the shell.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/updater/fetch.h"
#include "desktop/updater/version.h"

namespace ostrel::desktop {

struct UpdateSettings {
  std::string endpoint;         // the stable channel's manifest
  std::string public_key;       // minisign; empty means the build takes no updates
  std::string running_version;  // a semantic version
};

// "beta" when OSTREL_UPDATE_CHANNEL says so or, without it, the file "update-channel" in the data
// directory; else "stable".
std::string ReadUpdateChannel(const std::filesystem::path& data_directory);

// The manifest to read: the configured endpoint, or for "beta" the beta manifest on its host.
std::string ManifestUrl(std::string_view endpoint, std::string_view channel);

struct Manifest {
  Version version;
  std::string version_text;
  std::string url;        // of the package: a tar or zip archive of the whole install root
  std::string signature;  // minisign's signature file of the package, or its Base64
};

Result<Manifest> ParseManifest(std::string_view json);

enum class UpdateOutcome { kNoUpdate, kInstalled };

Result<UpdateOutcome> CheckAndInstall(const Context& ctx, const UpdateSettings& settings,
                                      std::string_view channel, const Fetch& fetch,
                                      const std::filesystem::path& install_root, const Logger& log);

}  // namespace ostrel::desktop
