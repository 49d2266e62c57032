/*
 * Picks the manifest address for a channel, parses the manifest and carries one update attempt
 * from download to installation. CheckAndInstall drives the flow: the key and the running version
 * are parsed before any network use, and the manifest's version then decides whether the package
 * is fetched at all. The package stays in memory, so the bytes that were verified are the bytes
 * that get installed. A failing step returns its error at once, so installation is reached only
 * when the earlier steps have succeeded.
 */
#include "desktop/updater/updater.h"

#include <boost/json/parse.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "base/text.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/package.h"

namespace ostrel::desktop {
namespace {

constexpr std::size_t kMaxManifestSize = 64 << 10;
constexpr std::size_t kMaxPackageSize = std::size_t{1} << 30;

Result<std::string> TextField(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) {
    return Fail("the update manifest has no \"{}\" text", name);
  }
  return std::string(value->as_string());
}

}  // namespace

std::string ReadUpdateChannel(const std::filesystem::path& data_directory) {
  std::string channel;
  // A variable that is set wins over the file even when it is empty; an empty or unknown value
  // then ends up as "stable".
  if (const char* value = std::getenv("OSTREL_UPDATE_CHANNEL"); value != nullptr) {
    channel = value;
  } else if (auto file = ReadFile((data_directory / "update-channel").string())) {
    channel = std::string(Trim(*file));
  }
  return ToLower(Trim(channel)) == "beta" ? "beta" : "stable";
}

std::string ManifestUrl(std::string_view endpoint, std::string_view channel) {
  if (channel != "beta") return std::string(endpoint);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* beta = nullptr;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(endpoint).c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PATH, "/beta/latest.json", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &beta, 0) != CURLUE_OK) {
    return std::string(endpoint);
  }
  // The buffer belongs to curl's allocator, so it is copied first and then released with
  // curl_free.
  std::string text(beta);
  curl_free(beta);
  return text;
}

Result<Manifest> ParseManifest(std::string_view json) {
  boost::system::error_code error;
  boost::json::parse_options options;
  options.max_depth = 8;
  const boost::json::value value = boost::json::parse(json, error, {}, options);
  if (error || !value.is_object()) return Fail("the update manifest is not a JSON object");
  const boost::json::object& object = value.as_object();
  Manifest manifest;
  TRY_ASSIGN(manifest.version_text, TextField(object, "version"));
  // The "v" is dropped for parsing only: "v0.2.0" compares as 0.2.0, while version_text keeps the
  // prefix for messages.
  TRY_ASSIGN(manifest.version, ParseVersion(TrimPrefix(manifest.version_text, "v")));
  TRY_ASSIGN(manifest.url, TextField(object, "url"));
  TRY_ASSIGN(manifest.signature, TextField(object, "signature"));
  return manifest;
}

Result<UpdateOutcome> CheckAndInstall(const Context& ctx, const UpdateSettings& settings,
                                      std::string_view channel, const Fetch& fetch,
                                      const std::filesystem::path& install_root,
                                      const Logger& log) {
  if (settings.public_key.empty()) {
    log.Info("this build has no update key: updates are off");
    return UpdateOutcome::kNoUpdate;
  }
  TRY_ASSIGN(const MinisignKey key, ParseMinisignKey(settings.public_key));
  TRY_ASSIGN(const Version running, ParseVersion(settings.running_version));
  const std::string manifest_url = ManifestUrl(settings.endpoint, channel);

  TRY_ASSIGN(const Bytes manifest_bytes, fetch(ctx, manifest_url, kMaxManifestSize));
  TRY_ASSIGN_PREFIX(const Manifest manifest, ParseManifest(AsText(manifest_bytes)), "{}",
                    manifest_url);
  // Equal versions stop here too, so 0.1.0+2 is no update for 0.1.0.
  if (manifest.version <= running) {
    log.Info("no newer version",
             {{"running", settings.running_version}, {"offered", manifest.version_text}});
    return UpdateOutcome::kNoUpdate;
  }

  TRY_ASSIGN(const Bytes package, fetch(ctx, manifest.url, kMaxPackageSize));
  TRY_PREFIX(VerifyMinisign(key, manifest.signature, package), "update {}", manifest.version_text);
  // The last point at which cancelling takes effect, since InstallPackage is given no context.
  TRY(ctx.Check());
  TRY_PREFIX(InstallPackage(package, install_root), "install update {}", manifest.version_text);
  log.Info("update installed", {{"version", manifest.version_text}});
  return UpdateOutcome::kInstalled;
}

}  // namespace ostrel::desktop
