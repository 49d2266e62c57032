#include "gateway/channel/media_address.h"

#include <optional>
#include <string>

#include "base/text.h"
#include "gateway/channel/errors.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kDataPrefix = "data:";

struct DataURL {
  bool base64 = false;
  std::string_view payload;
};

constexpr std::string_view kNoBytes = "the data URL carries no media";

Result<DataURL> SplitDataURL(std::string_view address) {
  const std::string_view rest = address.substr(kDataPrefix.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return Fail("invalid data URL: missing comma separator");
  return DataURL{.base64 = rest.substr(0, comma).find(";base64") != std::string_view::npos,
                 .payload = rest.substr(comma + 1)};
}

// Whether the payload decodes to no byte at all: Base64 ignores line breaks, and every escape or
// other character of a percent-encoded payload is a byte.
bool CarriesNothing(const DataURL& data) {
  if (!data.base64) return data.payload.empty();
  return data.payload.find_first_not_of("\r\n") == std::string_view::npos;
}

std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Calls `byte` with each decoded byte, or fails at the first malformed escape.
template <typename Sink>
Result<void> PercentDecode(std::string_view text, Sink byte) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      byte(' ');
    } else if (c == '%') {
      const std::optional<int> high = i + 1 < text.size() ? HexValue(text[i + 1]) : std::nullopt;
      const std::optional<int> low = i + 2 < text.size() ? HexValue(text[i + 2]) : std::nullopt;
      if (!high || !low) {
        return Fail("invalid URL escape {}",
                    Quote(text.substr(i, std::min<std::size_t>(3, text.size() - i))));
      }
      byte(static_cast<std::uint8_t>(*high * 16 + *low));
      i += 2;
    } else {
      byte(static_cast<std::uint8_t>(c));
    }
  }
  return {};
}

// Whether FromBase64 would take `text`, decoded a few kilobytes at a time: groups of four decode
// on their own, and padding may only end the whole.
Result<void> CheckBase64(std::string_view text) {
  constexpr std::size_t kPiece = 4096;  // a multiple of four
  std::string piece;
  piece.reserve(kPiece);
  bool padded = false;
  const auto decode = [&]() -> Result<void> {
    if (piece.empty()) return {};
    if (padded) return Fail("illegal base64 data");  // something after the padding
    TRY(FromBase64(piece));
    padded = piece.find('=') != std::string::npos;
    piece.clear();
    return {};
  };
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    piece.push_back(c);
    if (piece.size() == kPiece) TRY(decode());
  }
  return decode();
}

Error InvalidMediaAddress(std::string why) {
  return ChannelError(CodeInvalidMediaURL, fmt::format("invalid media URL: {}", why));
}

}  // namespace

bool IsDataURL(std::string_view address) {
  return ToLower(address.substr(0, kDataPrefix.size())) == kDataPrefix;
}

Result<void> CheckMediaAddress(std::string_view address) {
  if (IsDataURL(address)) {
    Result<DataURL> data = SplitDataURL(address);
    if (!data) return Fail(InvalidMediaAddress(data.error().text()));
    if (CarriesNothing(*data)) return Fail(InvalidMediaAddress(std::string(kNoBytes)));
    if (data->base64) {
      if (auto checked = CheckBase64(data->payload); !checked) {
        return Fail(InvalidMediaAddress("invalid base64 data URL payload"));
      }
    } else if (auto checked = PercentDecode(data->payload, [](std::uint8_t) {}); !checked) {
      return Fail(InvalidMediaAddress(
          fmt::format("invalid url-encoded data URL payload: {}", checked.error().text())));
    }
    return {};
  }
  const std::string lower = ToLower(address.substr(0, 8));
  const std::size_t scheme = lower.starts_with("http://")    ? 7
                             : lower.starts_with("https://") ? 8
                                                             : 0;
  if (scheme == 0) {
    return Fail(InvalidMediaAddress("only http, https and data URLs can be sent"));
  }
  const std::string_view rest = address.substr(scheme);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return Fail(InvalidMediaAddress("the URL names no host"));
  return {};
}

Result<Bytes> DecodeDataURL(std::string_view address) {
  TRY_ASSIGN(const DataURL data, SplitDataURL(address));
  if (CarriesNothing(data)) return Fail(kNoBytes);
  if (data.base64) {
    auto bytes = FromBase64(data.payload);
    if (!bytes) return Fail(bytes.error().Wrap("invalid base64 data URL payload"));
    return bytes;
  }
  Bytes bytes;
  bytes.reserve(data.payload.size());
  if (auto decoded = PercentDecode(data.payload, [&](std::uint8_t b) { bytes.push_back(b); });
      !decoded) {
    return Fail(decoded.error().Wrap("invalid url-encoded data URL payload"));
  }
  return bytes;
}

}  // namespace ostrel::gateway
