#pragma once

// How the shell's own origin answers a request from its asset table. Pure but for the nonces,
// which come from the caller, so that every part can be tested.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/asset_table.h"

namespace ostrel::desktop {

// The key that a request for `target` (what follows the origin: path, query, fragment) is served
// from, after the fallbacks: the key itself, with ".html", with "/index.html", then
// "/index.html". Nothing when none of them is in the table.
struct AssetLookup {
  std::string path;                // decoded, without its leading "/"
  std::optional<std::string> key;  // the key served, if any
};
AssetLookup LookUpAsset(const AssetTable& table, std::string_view target);

// A fresh number for a nonce: 8 bytes of the system's random source in production.
using NonceSource = std::function<std::uint64_t()>;

// A page with its nonces in place, and the policy that admits exactly them and its scripts.
struct PolicedPage {
  std::string html;
  std::string policy;
};

// Builds the policy of one HTML answer from the configured one: every script and style
// placeholder gets its own nonce, and "script-src" gains "'self'", those nonces and
// `hash_sources` when the page has a script placeholder or any hash; "style-src" likewise for
// style placeholders. Other directives stay as configured.
PolicedPage PolicePage(std::string_view html, std::string_view configured_policy,
                       const std::vector<std::string_view>& hash_sources, const NonceSource& nonce);

// The page with `policy` as a <meta http-equiv> first in its <head>: the scheme's answers carry
// no headers, and a policy must come before anything it governs.
std::string WithPolicyMeta(std::string_view html, std::string_view policy);

struct AssetAnswer {
  std::string content_type;
  std::string body;
};

// The whole answer to a request: the asset with its policy in place for a page, or a
// "text/plain" "asset not found: PATH" when nothing matches.
AssetAnswer AnswerAssetRequest(const AssetTable& table, std::string_view target,
                               std::string_view configured_policy, const NonceSource& nonce);

}  // namespace ostrel::desktop
