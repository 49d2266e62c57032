#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Borrowed bytes. Text converts to it too, since Protocol Buffers keep bytes in strings.
class ByteView : public std::span<const std::uint8_t> {
 public:
  using Span = std::span<const std::uint8_t>;
  using Span::Span;

  constexpr ByteView(Span bytes) : Span(bytes) {}
  ByteView(std::string_view text)
      : Span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}
};

inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string ToString(ByteView bytes) { return std::string(AsText(bytes)); }
inline Bytes ToBytes(ByteView bytes) { return {bytes.begin(), bytes.end()}; }

// Nothing unless there are exactly N bytes.
template <std::size_t N>
std::optional<ByteArray<N>> ToArray(ByteView bytes) {
  if (bytes.size() != N) return std::nullopt;
  ByteArray<N> array;
  std::ranges::copy(bytes, array.begin());
  return array;
}

void Append(Bytes& bytes, ByteView more);
Bytes Concat(std::initializer_list<ByteView> pieces);

// For public values; secrets are compared with ConstantTimeEqual (digest.h).
inline bool Equal(ByteView a, ByteView b) { return AsText(a) == AsText(b); }

// The low N bytes of `value`, most significant first.
template <std::size_t N>
constexpr ByteArray<N> BigEndian(std::uint64_t value) {
  ByteArray<N> bytes{};
  for (std::size_t i = N; i-- > 0; value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return bytes;
}

// The number that up to eight bytes spell, most significant first.
std::uint64_t ReadBigEndian(ByteView bytes);

std::string Hex(ByteView bytes);
std::string UpperHex(ByteView bytes);
Result<Bytes> FromHex(std::string_view text);

// The alphabets and paddings of RFC 4648. The raw forms have no padding.
enum class Base64Form { kStandard, kRawStandard, kUrl, kRawUrl };

std::string Base64(ByteView bytes, Base64Form form = Base64Form::kStandard);
// Skips line breaks.
Result<Bytes> FromBase64(std::string_view text, Base64Form form = Base64Form::kStandard);

}  // namespace ostrel
