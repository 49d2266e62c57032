#pragma once

// The interface built into the shell: every file of the console's build output, Brotli-compressed
// and keyed by its path, with the hash sources that let its scripts run under the policy. The
// table is static data generated when the shell is built; nothing here allocates at start.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// The attribute values that the build step puts where an answer puts a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__OSTREL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__OSTREL_SCRIPT_NONCE__";

struct Asset {
  std::string_view key;     // "/" and the path in the build output, e.g. "/assets/app-1a2b.js"
  std::string_view stored;  // one Brotli stream; keys with equal contents share it
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> sources;  // "'sha256-…'" of each inline script, in order
};

struct AssetTable {
  std::span<const Asset> assets;             // sorted by key
  std::span<const std::string_view> script;  // "'sha256-…'" of every ".js" file
  std::span<const PageHashes> pages;         // sorted by key
};

// The table that the build made from the console's output.
const AssetTable& BuiltInAssets();

bool HasAsset(const AssetTable& table, std::string_view key);

// The plain bytes stored under `key`, or nothing; a stream that does not decompress counts as
// missing.
std::optional<std::string> GetAsset(const AssetTable& table, std::string_view key);

// The script hash list and then the page's own list.
std::vector<std::string_view> HashSources(const AssetTable& table, std::string_view key);

}  // namespace ostrel::desktop
