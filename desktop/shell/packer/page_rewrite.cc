/*
 * Scans a page once from left to right, puts nonce placeholders into its style and remote script
 * tags, and collects the hashes of its inline scripts. RewritePage searches a lower-case copy for
 * tags but copies and hashes the original bytes, so the output differs from the input only by the
 * added attributes. After such an opening tag it jumps to the closing tag, which keeps element
 * text from being read as markup.
 */
#include "desktop/shell/packer/page_rewrite.h"

#include "base/bytes.h"
#include "base/digest.h"
#include "base/text.h"
#include "desktop/shell/asset_table.h"

namespace ostrel::desktop {
namespace {

bool IsTagNameEnd(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The value of attribute `name` in the text of an opening tag, lower case, if present.
std::optional<std::string> Attribute(std::string_view tag, std::string_view name) {
  const std::string lower = ToLower(tag);
  for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    // A name must follow a separator: the "src" inside "data-src" comes after a hyphen and is
    // passed over.
    if (at == 0 || !IsTagNameEnd(lower[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < lower.size() && lower[i] == ' ') ++i;
    // Without "=" the attribute is present but empty when its name ends here; in "srcset" the name
    // goes on, so the search does too.
    if (i >= lower.size() || lower[i] != '=') {
      if (i < lower.size() && IsTagNameEnd(lower[i])) return std::string();
      continue;
    }
    ++i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i >= lower.size()) return std::string();
    const char quote = lower[i];
    if (quote == '"' || quote == '\'') {
      const std::size_t end = lower.find(quote, i + 1);
      return lower.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    }
    std::size_t end = i;
    while (end < lower.size() && !IsTagNameEnd(lower[end])) ++end;
    return lower.substr(i, end - i);
  }
  return std::nullopt;
}

std::string WithNonce(std::string_view tag, std::string_view placeholder) {
  // `tag` is "<name ...>" or "<name .../>"; the attribute goes right after the name.
  std::size_t name_end = 1;
  while (name_end < tag.size() && !IsTagNameEnd(tag[name_end])) ++name_end;
  std::string rewritten(tag.substr(0, name_end));
  rewritten.append(" nonce=\"").append(placeholder).append("\"");
  rewritten.append(tag.substr(name_end));
  return rewritten;
}

// The character after the name must end it, so "<styles>", "<scripture>" and a "<script" cut off
// at the end of the page do not match.
bool StartsWithTag(const std::string& lower, std::size_t at, std::string_view name) {
  return lower.compare(at + 1, name.size(), name) == 0 && at + 1 + name.size() < lower.size() &&
         IsTagNameEnd(lower[at + 1 + name.size()]);
}

}  // namespace

std::string HashSource(std::string_view bytes) {
  return "'sha256-" + Base64(Sha256(ByteView(bytes))) + "'";
}

RewrittenPage RewritePage(std::string_view html) {
  RewrittenPage page;
  // Offsets found in `lower` are used on `html`, so ToLower must keep the length.
  const std::string lower = ToLower(html);
  // Everything before `copied` is already in page.html; the text from there on is still to be
  // written.
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = lower.find('<', at)) != std::string::npos) {
    if (lower.compare(at, 4, "<!--") == 0) {
      const std::size_t end = lower.find("-->", at + 4);
      // An unclosed comment ends the scan; the append after the loop copies the rest unchanged.
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    const bool script = StartsWithTag(lower, at, "script");
    const bool style = !script && StartsWithTag(lower, at, "style");
    if (!script && !style) {
      ++at;
      continue;
    }
    const std::size_t tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = html.substr(at, tag_end + 1 - at);
    const std::string closing = script ? "</script" : "</style";
    std::size_t close = lower.find(closing, tag_end + 1);
    if (close == std::string::npos) close = lower.size();

    page.html.append(html.substr(copied, at - copied));
    const std::optional<std::string> source = script ? Attribute(tag, "src") : std::nullopt;
    if (style) {
      page.html.append(WithNonce(tag, kStyleNoncePlaceholder));
    } else if (source && (source->starts_with("http:") || source->starts_with("https:") ||
                          source->starts_with("//"))) {
      page.html.append(WithNonce(tag, kScriptNoncePlaceholder));
    } else {
      page.html.append(tag);
    }
    const std::string_view text = html.substr(tag_end + 1, close - tag_end - 1);
    // The hash covers the original text, spaces and newlines included, since a browser hashes the
    // exact text when it checks a policy. A script with a src, local or remote, gets none.
    if (script && !source && !text.empty()) page.inline_script_hashes.push_back(HashSource(text));
    page.html.append(text);
    copied = close;
    at = close;
    if (at >= lower.size()) break;
    // Steps over the "<" of the closing tag, which is itself copied with the next piece.
    at += 1;
  }
  page.html.append(html.substr(std::min(copied, html.size())));
  return page;
}

}  // namespace ostrel::desktop
