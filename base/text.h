#pragma once

// Text is UTF-8 in std::string. Letter case and blanks mean those of ASCII.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view text, std::string_view characters = " \t\n\v\f\r");
std::string_view TrimPrefix(std::string_view text, std::string_view prefix);
std::string_view TrimSuffix(std::string_view text, std::string_view suffix);

// Always at least one piece; empty ones are kept.
std::vector<std::string_view> Split(std::string_view text, char separator);

// What stands before and after the first `separator`, if there is one.
std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view text,
                                                                 std::string_view separator);

template <typename Texts>
std::string Join(const Texts& texts, std::string_view separator) {
  std::string joined;
  std::string_view before;
  for (const auto& text : texts) joined.append(std::exchange(before, separator)).append(text);
  return joined;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Nothing unless all of `text` is a number that fits. A signed type takes a leading "+" or "-".
template <std::integral Int>
std::optional<Int> ParseInt(std::string_view text, int base = 10) {
  if (std::signed_integral<Int> && text.starts_with('+') && !text.starts_with("+-")) {
    text.remove_prefix(1);
  }
  Int value{};
  const char* const begin = text.data();
  const auto [end, error] = std::from_chars(begin, begin + text.size(), value, base);
  if (error != std::errc() || end != begin + text.size()) return std::nullopt;
  return value;
}

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes
  bool valid;
};

// The first character of a text that is not empty. An invalid byte reads as U+FFFD of length 1.
CodePoint DecodeUtf8(std::string_view text);
void AppendUtf8(std::string& text, char32_t code_point);
bool IsValidUtf8(std::string_view text);
// Replaces each invalid byte by U+FFFD.
std::string RepairUtf8(std::string_view text);
std::size_t CountCodePoints(std::string_view text);

// In double quotes, with backslash escapes for quotes, control characters and invalid bytes.
std::string Quote(std::string_view text);

}  // namespace ostrel
