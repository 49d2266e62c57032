#include "gateway/whatsapp/media_fetch.h"

#include <optional>
#include <string>

#include "base/text.h"

namespace ostrel::gateway::whatsapp {
namespace {

constexpr std::string_view kDataPrefix = "data:";

std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

Result<Bytes> PercentDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      std::optional<int> high = i + 1 < text.size() ? HexValue(text[i + 1]) : std::nullopt;
      std::optional<int> low = i + 2 < text.size() ? HexValue(text[i + 2]) : std::nullopt;
      if (!high || !low) {
        return Fail("invalid URL escape {}",
                    Quote(text.substr(i, std::min<std::size_t>(3, text.size() - i))));
      }
      out.push_back(static_cast<std::uint8_t>(*high * 16 + *low));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return out;
}

}  // namespace

Result<Bytes> DecodeDataURL(std::string_view address) {
  std::string_view rest = address.substr(kDataPrefix.size());
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return Fail("invalid data URL: missing comma separator");
  std::string_view header = rest.substr(0, comma);
  std::string_view payload = rest.substr(comma + 1);
  if (header.find(";base64") != std::string_view::npos) {
    auto bytes = FromBase64(payload);
    if (!bytes) return Fail(bytes.error().Wrap("invalid base64 data URL payload"));
    return bytes;
  }
  auto bytes = PercentDecode(payload);
  if (!bytes) return Fail(bytes.error().Wrap("invalid url-encoded data URL payload"));
  return bytes;
}

Result<Bytes> DownloadMediaFromURL(const Context& ctx, const http::Client& http,
                                   std::string_view address, const MediaFetchLimits& limits) {
  if (address.starts_with(kDataPrefix)) {
    TRY_ASSIGN(Bytes bytes, DecodeDataURL(address));
    if (bytes.size() > limits.max_bytes) {
      return Fail(http::kErrTooLarge, "media is larger than {} bytes", limits.max_bytes);
    }
    return bytes;
  }
  auto response = http.Do(
      ctx,
      {.url = std::string(address), .timeout = limits.timeout, .max_body_bytes = limits.max_bytes});
  if (!response) {
    if (response.error().Is(http::kErrInvalidRequest)) {
      return Fail(response.error().Wrap("failed to create request"));
    }
    if (response.error().Is(http::kErrBodyCut)) {
      return Fail(response.error().Wrap("failed to read media body"));
    }
    return Fail(response.error().Wrap("failed to download media"));
  }
  if (response->status != 200) return Fail("media download returned status {}", response->status);
  const std::string& body = response->body;
  return Bytes(body.begin(), body.end());
}

}  // namespace ostrel::gateway::whatsapp
