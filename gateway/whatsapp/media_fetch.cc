#include "gateway/whatsapp/media_fetch.h"

#include <optional>
#include <string>

#include "gateway/channel/media_address.h"
#include "gateway/channel/port.h"

namespace ostrel::gateway::whatsapp {

Result<Bytes> DownloadMediaFromURL(const Context& ctx, const http::Client& http,
                                   std::string_view address, const MediaFetchLimits& limits) {
  if (IsDataURL(address)) {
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
    // The address itself cannot be fetched: it does not parse, or it redirects to a scheme that
    // is never fetched (file: and the like). The caller's to change, as a direct one would be.
    if (response.error().Is(http::kErrInvalidRequest)) {
      const Error& cause = response.error();
      return Fail(
          Error(kErrInvalidMediaAddress, fmt::format("failed to create request: {}", cause.text()))
              .CausedBy(cause));
    }
    if (response.error().Is(http::kErrBodyCut)) {
      return Fail(response.error().Wrap("failed to read media body"));
    }
    return Fail(response.error().Wrap("failed to download media"));
  }
  if (response->status != 200) return Fail("media download returned status {}", response->status);
  const std::string& body = response->body;
  if (body.empty()) return Fail("media download returned no bytes");
  return Bytes(body.begin(), body.end());
}

}  // namespace ostrel::gateway::whatsapp
