#pragma once

// What the build step does to each file before it is stored in the shell's asset table.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// "'sha256-" + standard Base64 of the SHA-256 of `bytes` + "'": a policy's hash source.
std::string HashSource(std::string_view bytes);

struct RewrittenPage {
  std::string html;
  std::vector<std::string> inline_script_hashes;  // in document order
};

// Gives every <style> element the style nonce placeholder and every <script> with a remote
// source the script one, and hashes the exact text of every inline script. Comments are skipped,
// and the text of <script> and <style> is never read as markup.
RewrittenPage RewritePage(std::string_view html);

}  // namespace ostrel::desktop
