/*
 * Handles text as bytes: trimming, cutting, changing ASCII case, and decoding, repairing and
 * quoting UTF-8. The trimming and splitting functions return views into the caller's text, which
 * must outlive them. The UTF-8 readers share one decoder that steps a single byte past anything
 * invalid, so their loops move on whatever the input. Validation and counting first skip runs of
 * ASCII.
 */
#include "base/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ostrel {
namespace {

// Only ASCII letters change, whatever the locale, so the bytes of longer UTF-8 characters pass
// through untouched.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Calls `visit(code_point, its_bytes)` for each character.
template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const CodePoint next = DecodeUtf8(text);
    visit(next, text.substr(0, next.length));
    text.remove_prefix(next.length);
  }
}

// The length of the run of ASCII that `text` starts with, read a word at a time: most texts are
// ASCII, and a request body of many megabytes is walked several times on its way in.
std::size_t AsciiPrefix(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const char* const bytes = text.data();
  std::size_t length = 0;
  for (std::uint64_t word = 0; length + sizeof word <= text.size(); length += sizeof word) {
    // Copied because the text may not be aligned for a 64-bit read.
    std::memcpy(&word, bytes + length, sizeof word);
    // Some byte in this word is not ASCII; the byte loop below finds which. It also covers a tail
    // shorter than a word: 10 letters before an "é" give 8 from one word and 2 from single bytes.
    if ((word & kHighBits) != 0) break;
  }
  while (length < text.size() && static_cast<unsigned char>(bytes[length]) < 0x80) ++length;
  return length;
}

}  // namespace

std::string_view Trim(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  // A kept character exists, so the second search cannot fail. For " ab " the positions are 1 and
  // 2, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string_view TrimPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string_view TrimSuffix(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = Cut(text, {&separator, 1})) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  pieces.push_back(text);
  return pieces;
}

// Cuts at the first match only: "a=b=c" at "=" gives "a" and "b=c".
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view text,
                                                                 std::string_view separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + separator.size()));
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at 0 without using up any text, so the loop would never end.
  if (from.empty()) return std::string(text);
  std::string replaced;
  while (const auto halves = Cut(text, from)) {
    // The replacement is not searched again: "aa" with "a" replaced by "aa" gives "aaaa".
    replaced.append(halves->first).append(to);
    text = halves->second;
  }
  return replaced.append(text);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), Lower);
  return lower;
}

std::string ToUpper(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), Upper);
  return upper;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, Lower, Lower);
}

// The text must not be empty, as its first byte is read unchecked. For the bytes E2 82 AC the lead
// has three leading ones and leaves 2; the other two add six bits each, giving 0x82 and then
// 0x20AC.
CodePoint DecodeUtf8(std::string_view text) {
  constexpr CodePoint kInvalid{kReplacementCharacter, 1, false};
  // Indexed by sequence length, to refuse characters written longer than needed: C0 80 decodes to
  // 0, which is below 0x80.
  constexpr char32_t kSmallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};

  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};

  const auto length = static_cast<std::size_t>(std::countl_one(lead));
  // A length of 1 means a continuation byte with no lead before it.
  if (length < 2 || length > 4 || length > text.size()) return kInvalid;
  char32_t value = lead & (0x7F >> length);
  for (const char next : text.substr(1, length - 1)) {
    if ((next & 0xC0) != 0x80) return kInvalid;
    value = value << 6 | (next & 0x3F);
  }

  const bool is_surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < kSmallestOfLength[length] || value > 0x10FFFF || is_surrogate) return kInvalid;
  return {value, length, true};
}

// Does not check its argument, so the caller must pass a valid code point. 0x20AC has two
// following bytes: the lead is E0 | 2, or E2, and then come 82 and AC.
void AppendUtf8(std::string& text, char32_t code_point) {
  constexpr char32_t kLeadMarks[] = {0x00, 0xC0, 0xE0, 0xF0};
  const int following = (code_point >= 0x80) + (code_point >= 0x800) + (code_point >= 0x10000);
  text += static_cast<char>(kLeadMarks[following] | code_point >> (6 * following));
  for (int i = following - 1; i >= 0; --i) {
    text += static_cast<char>(0x80 | (code_point >> (6 * i) & 0x3F));
  }
}

bool IsValidUtf8(std::string_view text) {
  while (true) {
    text.remove_prefix(AsciiPrefix(text));
    if (text.empty()) return true;
    const CodePoint next = DecodeUtf8(text);
    if (!next.valid) return false;
    text.remove_prefix(next.length);
  }
}

std::string RepairUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string repaired;
  // An invalid byte decodes to the replacement character, one for each byte: a text cut off after
  // E2 82 ends in two of them.
  ForEachCodePoint(text,
                   [&](CodePoint next, std::string_view) { AppendUtf8(repaired, next.value); });
  return repaired;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  while (true) {
    const std::size_t ascii = AsciiPrefix(text);
    count += ascii;
    text.remove_prefix(ascii);
    if (text.empty()) return count;
    // An invalid byte counts as one character, so the count matches the repaired text.
    text.remove_prefix(DecodeUtf8(text).length);
    ++count;
  }
}

std::string Quote(std::string_view text) {
  constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
  // Runs parallel to the list above: a newline is at index 5 there, and 'n' is at index 5 here.
  constexpr std::string_view kEscapeLetters = "\"\\abfnrtv";

  std::string quoted = "\"";
  ForEachCodePoint(text, [&](CodePoint next, std::string_view bytes) {
    if (const std::size_t at = kEscaped.find(bytes[0]); at != std::string_view::npos) {
      quoted += {'\\', kEscapeLetters[at]};
    } else if (!next.valid || next.value < 0x20 || next.value == 0x7F) {
      // Shows the byte itself, not its replacement, so a stray FF reads as \xff.
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    } else if (next.value >= 0x80 && next.value < 0xA0) {
      quoted += fmt::format("\\u{:04x}", static_cast<unsigned>(next.value));
    } else {
      quoted += bytes;
    }
  });
  return quoted + '"';
}

}  // namespace ostrel
