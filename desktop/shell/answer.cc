/*
 * Turns a request target into an answer from the asset table. Candidates decodes the path and
 * lists the keys to try, and the first that yields a body wins. An HTML body then goes through
 * PolicePage, which fills in nonces and extends the configured policy to match, and
 * WithPolicyMeta, which writes that policy into the page. Other assets go out as stored once
 * decompressed. The nonces in page and policy must come from the same PolicePage call, or the
 * browser rejects what they mark.
 */
#include "desktop/shell/answer.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace ostrel::desktop {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes that are not two hex digits stay as they are; the request is never refused.
std::string PercentDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        // The loop's own step covers the "%". "%2D" gives 2 * 16 + 13 = 45, a "-". Decoded bytes
        // aren't looked at again, so "%252D" ends as "%2D".
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Repaired only after decoding, since one character may be spread over several escapes.
  return RepairUtf8(bytes);
}

// Matches the end of the key with case respected, so "/a.PNG" gets the fallback type. No suffix in
// the table is the end of another, so their order doesn't matter.
std::string_view ContentType(std::string_view key) {
  struct Kind {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const Kind& kind : kKinds) {
    if (key.ends_with(kind.suffix)) return kind.type;
  }
  return "application/octet-stream";
}

struct Directive {
  std::string name;  // lower case
  std::vector<std::string> sources;
};

// Names are lowered so that Extend can compare them exactly; sources keep their case, which
// matters for nonces and hashes. Empty pieces and repeated blanks vanish: "Style-Src  'self';;"
// gives one directive, "style-src", with one source.
std::vector<Directive> ParsePolicy(std::string_view policy) {
  std::vector<Directive> directives;
  for (std::string_view piece : Split(policy, ';')) {
    std::vector<std::string> words;
    for (std::string_view word : Split(Trim(piece), ' ')) {
      if (!Trim(word).empty()) words.emplace_back(Trim(word));
    }
    if (words.empty()) continue;
    Directive directive{ToLower(words.front()), {words.begin() + 1, words.end()}};
    directives.push_back(std::move(directive));
  }
  return directives;
}

std::string WritePolicy(const std::vector<Directive>& directives) {
  std::vector<std::string> pieces;
  for (const Directive& directive : directives) {
    std::string piece = directive.name;
    for (const std::string& source : directive.sources) piece.append(" ").append(source);
    pieces.push_back(std::move(piece));
  }
  return Join(pieces, "; ");
}

// Replaces each placeholder by its own nonce and returns the nonce sources, in order.
std::vector<std::string> FillNonces(std::string& html, std::string_view placeholder,
                                    const NonceSource& nonce) {
  std::vector<std::string> sources;
  for (std::size_t at = html.find(placeholder); at != std::string::npos;
       at = html.find(placeholder, at)) {
    const std::string number = std::to_string(nonce());
    html.replace(at, placeholder.size(), number);
    // Continues behind the inserted number, whose length differs from the placeholder's. With a
    // source giving 7 and then 8, two placeholders become 7 and 8 and the result is 'nonce-7',
    // 'nonce-8'.
    at += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

// Expects name in lower case, as ParsePolicy stores it. Sources already configured stay in front
// of the added ones.
void Extend(std::vector<Directive>& directives, std::string_view name,
            const std::vector<std::string>& added) {
  auto directive = std::find_if(directives.begin(), directives.end(),
                                [&](const Directive& d) { return d.name == name; });
  if (directive == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may move the elements, so the iterator is taken anew.
    directive = directives.end() - 1;
  }
  auto& sources = directive->sources;
  // A browser stops consulting default-src for scripts or styles once their own directive exists,
  // so a directive created here must name the page's own origin itself.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  sources.insert(sources.end(), added.begin(), added.end());
}

std::string EscapeAttribute(std::string_view text) {
  // "&" has to go first, or the "&" of each new "&quot;" would be escaped again.
  return ReplaceAll(ReplaceAll(text, "&", "&amp;"), "\"", "&quot;");
}

// Where the opening tag `name` ends ("<head>", "<head lang=…>"), or npos. ASCII case is ignored.
std::size_t AfterOpeningTag(std::string_view html, std::string_view name) {
  // Lowering keeps the length, so a position found here is valid in the caller's text too.
  const std::string lower = ToLower(html);
  const std::string opening = "<" + std::string(name);
  for (std::size_t at = lower.find(opening); at != std::string::npos;
       at = lower.find(opening, at + 1)) {
    const std::size_t after_name = at + opening.size();
    // The name must end here, or "<header>" would pass for "<head>".
    if (after_name < lower.size() &&
        (lower[after_name] == '>' || lower[after_name] == ' ' || lower[after_name] == '\n' ||
         lower[after_name] == '\t' || lower[after_name] == '\r')) {
      const std::size_t end = lower.find('>', after_name);
      return end == std::string::npos ? std::string::npos : end + 1;
    }
  }
  return std::string::npos;
}

// The decoded path of a request target, without its leading "/", and the keys to try, in order.
std::pair<std::string, std::vector<std::string>> Candidates(std::string_view target) {
  // Query and fragment are cut before decoding, so an escaped "%3F" remains part of the path.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = PercentDecode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  // "/docs/" has lost its slash by now and gives "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html". An empty path has become "index.html", so "/" finds the entry page on the first
  // try.
  return {path, {key, key + ".html", key + "/index.html", "/index.html"}};
}

}  // namespace

// Walks the same candidates as AnswerAssetRequest but goes by HasAsset and fetches no body.
AssetLookup LookUpAsset(const AssetTable& table, std::string_view target) {
  auto [path, candidates] = Candidates(target);
  AssetLookup lookup{.path = std::move(path), .key = std::nullopt};
  for (std::string& candidate : candidates) {
    if (HasAsset(table, candidate)) {
      lookup.key = std::move(candidate);
      break;
    }
  }
  return lookup;
}

PolicedPage PolicePage(std::string_view html, std::string_view configured_policy,
                       const std::vector<std::string_view>& hash_sources,
                       const NonceSource& nonce) {
  PolicedPage page{.html = std::string(html), .policy = {}};
  std::vector<Directive> directives = ParsePolicy(configured_policy);

  std::vector<std::string> scripts = FillNonces(page.html, kScriptNoncePlaceholder, nonce);
  // With nothing to admit, script-src is neither created nor changed and the configured policy
  // stays in force for scripts.
  if (!scripts.empty() || !hash_sources.empty()) {
    scripts.insert(scripts.end(), hash_sources.begin(), hash_sources.end());
    Extend(directives, "script-src", scripts);
  }
  const std::vector<std::string> styles = FillNonces(page.html, kStyleNoncePlaceholder, nonce);
  // Browsers ignore 'unsafe-inline' in a directive that holds a nonce, so a page without style
  // placeholders must not get one here.
  if (!styles.empty()) Extend(directives, "style-src", styles);

  page.policy = WritePolicy(directives);
  return page;
}

std::string WithPolicyMeta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + EscapeAttribute(policy) + "\">";
  std::size_t at = AfterOpeningTag(html, "head");
  std::string head_wrapped;
  if (at == std::string::npos) {
    // No <head> of its own: give it one right after <html>, or at the very start.
    at = AfterOpeningTag(html, "html");
    if (at == std::string::npos) at = 0;
    head_wrapped = "<head>" + meta + "</head>";
  }
  std::string page(html);
  // head_wrapped is filled only when the page has no head; otherwise the bare meta goes straight
  // behind the opening tag.
  page.insert(at, head_wrapped.empty() ? meta : head_wrapped);
  return page;
}

AssetAnswer AnswerAssetRequest(const AssetTable& table, std::string_view target,
                               std::string_view configured_policy, const NonceSource& nonce) {
  const auto [path, candidates] = Candidates(target);
  for (const std::string& key : candidates) {
    // A stream that does not decompress counts as missing, so the fallbacks go on past it.
    std::optional<std::string> body = GetAsset(table, key);
    if (!body) continue;
    if (!key.ends_with(".html")) return {std::string(ContentType(key)), std::move(*body)};
    // The hashes are looked up by the key actually served, so a request that fell back to
    // "/index.html" gets that page's hashes.
    PolicedPage page = PolicePage(*body, configured_policy, HashSources(table, key), nonce);
    return {std::string(ContentType(key)), WithPolicyMeta(page.html, page.policy)};
  }
  // Names the decoded path without query or leading "/": "/threads/1?x" gives "asset not found:
  // threads/1".
  return {"text/plain; charset=utf-8", "asset not found: " + path};
}

}  // namespace ostrel::desktop
