/*
 * Evaluates a rule string such as "omitempty,min=1" against one Subject and builds the errors for
 * what fails. Check walks the rules from left to right and asks Holds about them; the templates
 * that call it turn a failure into a FieldError through MakeFieldError, or go on to the list items
 * after a "dive". ValidationError then packs the collected errors into one. No state is kept, but
 * Subject and Outcome hold views, so the text and rules behind them must outlive them.
 */
#include "gateway/http/validate.h"

#include <algorithm>

#include "base/text.h"
#include "gateway/core/errors.h"

namespace ostrel::gateway::validation {
namespace {

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only the length, the hyphen places and the hexadecimal digits count; version and variant digits
// are not looked at.
bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

// Capitals are left out because IsUrl lowercases the text first.
bool IsSchemeCharacter(char c, bool first) {
  const bool letter = c >= 'a' && c <= 'z';
  return first ? letter : letter || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

bool IsUrl(std::string_view original) {
  // The views below point into this copy, so it has to live to the end of the function.
  const std::string text = ToLower(original);
  const std::string_view url = text;
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeCharacter(url[i], i == 0)) return false;
  }
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  std::string_view fragment;
  // The fragment is cut off first, since a "?" after the "#" belongs to it.
  if (const auto halves = Cut(rest, "#")) {
    rest = halves->first;
    fragment = halves->second;
  }
  if (const auto halves = Cut(rest, "?")) rest = halves->first;

  std::string_view host;
  std::string_view path = rest;
  std::string_view opaque;
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    const std::size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (authority.starts_with('[')) {
      // The colons inside an IPv6 address do not start a port. Without a "]", npos + 1 wraps to 0
      // and the host is empty.
      host = authority.substr(0, authority.find(']') + 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    if (host.find_first_of(" \t\"<>\\^`{|}") != std::string_view::npos) return false;
  } else if (!rest.starts_with('/')) {
    opaque = rest;
  }
  if (scheme == "file") return !path.empty() && path != "/";
  // "mailto:a" passes by its opaque part, "http:/x" fails, and "http:/x#y" passes by its fragment.
  return !host.empty() || !opaque.empty() || !fragment.empty();
}

bool IsEmailLocalCharacter(char c) {
  // This test comes first because char may be signed: such bytes would then be negative and be
  // refused as control characters below.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (c <= ' ' || c == 0x7f) return false;
  return std::string_view("()<>[]\\,;:@\"").find(c) == std::string_view::npos;
}

bool IsDomainCharacter(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsDigit(c) || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '-';
}

bool IsEmail(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // The limit of 64 counts bytes, not code points.
  if (local.empty() || local.size() > 64 || !std::ranges::all_of(local, IsEmailLocalCharacter) ||
      local.starts_with('.') || local.ends_with('.') || local.contains("..")) {
    return false;
  }
  const std::vector<std::string_view> labels = Split(domain, '.');
  if (labels.size() < 2) return false;
  return std::ranges::all_of(labels, [](std::string_view label) {
    return !label.empty() && !label.starts_with('-') && !label.ends_with('-') &&
           std::ranges::all_of(label, IsDomainCharacter);
  });
}

bool IsEmpty(const Subject& subject) {
  switch (subject.shape) {
    case Subject::Shape::kText:
      return subject.text.empty();
    case Subject::Shape::kInteger:
    case Subject::Shape::kNumber:
      // `present` is not consulted here: SubjectOf turns an absent optional number into 0, so it
      // counts as empty just as a present 0 does.
      return subject.number == 0;
    case Subject::Shape::kBoolean:
      return !subject.boolean;
    case Subject::Shape::kList:
      return !subject.present;
    case Subject::Shape::kOther:
      // "required" therefore holds for this shape, and "omitempty" skips nothing.
      return false;
  }
  return false;
}

// The measure that min and max compare: code points, items, or the number itself.
double Measure(const Subject& subject) {
  switch (subject.shape) {
    case Subject::Shape::kText:
      return static_cast<double>(CountCodePoints(subject.text));
    case Subject::Shape::kList:
      return static_cast<double>(subject.size);
    default:
      return subject.number;
  }
}

bool Holds(const Subject& subject, std::string_view tag, std::string_view parameter) {
  if (tag == "required") return !IsEmpty(subject);
  // SubjectOf leaves `text` empty for shapes other than text, so they fail these three rules. An
  // empty text fails them too, unless "omitempty" comes before.
  if (tag == "uuid") return IsUuid(subject.text);
  if (tag == "url") return IsUrl(subject.text);
  if (tag == "email") return IsEmail(subject.text);
  if (tag == "min" || tag == "max") {
    const std::optional<double> bound = [&]() -> std::optional<double> {
      if (const auto whole = ParseInt<std::int64_t>(parameter)) return static_cast<double>(*whole);
      return std::nullopt;
    }();
    // A bound that does not parse as a whole number fails the rule for every value.
    if (!bound) return false;
    return tag == "min" ? Measure(subject) >= *bound : Measure(subject) <= *bound;
  }
  if (tag == "oneof") {
    std::string value;
    if (subject.shape == Subject::Shape::kText) {
      value = subject.text;
    } else if (subject.shape == Subject::Shape::kInteger) {
      // Printed without a fraction, so that the number 2 matches the word "2" in "1 2 3".
      value = fmt::format("{}", static_cast<std::int64_t>(subject.number));
    }
    const std::vector<std::string_view> words = Split(parameter, ' ');
    return std::ranges::find(words, value) != words.end();
  }
  return false;  // A rule that nobody knows holds for nothing, so that a typo shows at once.
}

}  // namespace

Outcome Check(const Subject& subject, std::string_view rules) {
  std::string_view remaining = rules;
  while (!remaining.empty()) {
    const auto halves = Cut(remaining, ",");
    const std::string_view rule = halves ? halves->first : remaining;
    remaining = halves ? halves->second : std::string_view();
    const auto parts = Cut(rule, "=");
    const std::string_view tag = parts ? parts->first : rule;
    const std::string_view parameter = parts ? parts->second : std::string_view();
    // For "required,dive,uuid" the item rules are "uuid", a view into `rules`. The rules before
    // "dive" have held by now.
    if (tag == "dive") return {.dive = true, .item_rules = remaining};
    if (tag == "omitempty") {
      // This leaves `dive` false as well, so the items are not visited. Rules written before
      // "omitempty" have already been applied.
      if (IsEmpty(subject)) return {};
      continue;
    }
    if (!Holds(subject, tag, parameter)) {
      return {.failed = std::pair(std::string(tag), std::string(parameter))};
    }
  }
  return {};
}

FieldError MakeFieldError(std::string_view path, std::string_view name, std::string tag,
                          std::string value) {
  // Built before the return below, which moves `tag` away.
  std::string message = fmt::format(
      "Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, name, tag);
  return {std::string(name), std::move(tag), std::move(value), std::move(message)};
}

}  // namespace ostrel::gateway::validation

namespace ostrel::gateway {

Error ValidationError(std::string_view code, const std::vector<FieldError>& errors) {
  // The list becomes one JSON text. An entry for "required" carries no "value", since that rule
  // has no parameter.
  return MakeAppError({.code = std::string(code),
                       .message = "validation failed",
                       .details = {json::Encode(errors).value()}});
}

}  // namespace ostrel::gateway
