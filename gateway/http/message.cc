/*
 * Implements the header list, the request's lazy body, the in-memory writer and the parsing of
 * cookies and queries. Lookups in headers and path values scan in order and return views into the
 * stored strings, which are valid only until those strings change. Text that cannot be decoded
 * gives an empty optional or is skipped; it does not throw.
 */
#include "gateway/http/message.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace ostrel::gateway {
namespace {

// Drops NUL as well as CR and LF: "a\r\nb" becomes "ab".
std::string WithoutLineBreaks(std::string_view text) {
  std::string clean(text);
  std::erase_if(clean, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return clean;
}

bool IsTokenCharacter(char c) {
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, and so
  // below the blank, or above 0x7f.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsCookieValueCharacter(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    // An absent field and one with an empty value both read as empty text; Has tells them apart.
    if (EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(
      fields_, [&](const Field& field) { return EqualsIgnoringCase(field.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (EqualsIgnoringCase(field.name, name)) values.push_back(field.value);
  }
  return values;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Runs before the new field is copied, so neither argument may be a view into this object's own
  // fields. The replaced field moves to the end of the list.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({WithoutLineBreaks(name), WithoutLineBreaks(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return EqualsIgnoringCase(field.name, name); });
}

Result<void> Request::ReadBody() {
  if (!body_reader) return {};
  // The reader is taken out before it runs, so after a success a second call returns at once and
  // leaves `body` as it is.
  Result<std::string> read = std::exchange(body_reader, nullptr)();
  if (!read) {
    // A later call fails with the same error instead of taking the empty body for the real one.
    body_reader = [failure = read.error()]() -> Result<std::string> { return Fail(failure); };
    return Fail(read.error());
  }
  body = *std::move(read);
  return {};
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

// A path with a malformed escape is returned as it was sent.
std::string Request::DecodedPath() const { return PercentDecode(path).value_or(path); }

void RecordingResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Result<void> RecordingResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

Result<void> RecordingResponseWriter::Flush() {
  // Settles the status as a real send would; the count then makes committed() true and Reset
  // refuse.
  WriteHeader(200);
  ++flushes_;
  return {};
}

bool RecordingResponseWriter::Reset() {
  if (committed()) return false;
  status_ = 0;
  body_.clear();
  return true;
}

// From `a="1"; b` come a with value 1 and b with an empty value, both valid. The split at ";"
// comes first, so quotes do not protect a semicolon.
std::vector<Cookie> ParseCookies(const Headers& headers) {
  std::vector<Cookie> cookies;
  for (const std::string_view line : headers.Values("Cookie")) {
    for (const std::string_view piece : Split(line, ';')) {
      const std::string_view part = Trim(piece);
      if (part.empty()) continue;
      const auto halves = Cut(part, "=");
      const std::string_view name = halves ? halves->first : part;
      std::string_view value = halves ? halves->second : std::string_view();
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // Pairs that fail the check are still returned, and the caller decides by `valid`.
      const bool valid = !name.empty() && std::ranges::all_of(name, IsTokenCharacter) &&
                         std::ranges::all_of(value, IsCookieValueCharacter);
      cookies.push_back({std::string(name), std::string(value), valid});
    }
  }
  return cookies;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" gives 4
      // * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  for (const std::string_view pair : Split(raw_query, '&')) {
    if (pair.empty()) continue;
    const auto halves = Cut(pair, "=");
    // Decoded only after the cut, so an escaped "=" or "&" stays part of its key or value. A key
    // without "=" has an empty value, which differs from no result.
    const auto key = PercentDecode(halves ? halves->first : pair, true);
    const auto value = PercentDecode(halves ? halves->second : std::string_view(), true);
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

}  // namespace ostrel::gateway
