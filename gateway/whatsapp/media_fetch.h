#pragma once

// Fetches the media of an outgoing message from the address that the send request gave: an http
// or https URL (redirects too, and only to http or https), or a "data:" URL decoded in place
// (gateway/channel/media_address.h).
// "file:" and every other scheme fail, so a request can never send a file of this machine: an
// address that does not parse or redirects there fails matching kErrInvalidMediaAddress.
// Loopback addresses are allowed: a local media server is a common setup.

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/time.h"

namespace ostrel::gateway::whatsapp {

// The service refuses media beyond about 100 MB (documents may be larger, but the gateway holds
// the whole body in memory); two minutes fit a slow link at that size. A larger body fails with
// an error matching http::kErrTooLarge, a slower one with http::kErrTimeout.
struct MediaFetchLimits {
  Duration timeout = std::chrono::minutes(2);
  std::size_t max_bytes = std::size_t{100} << 20;
};

// The body of a 200 answer, or the bytes of a data URL; a scheme in any case. Any other status
// fails with "media download returned status N", an empty body with "media download returned no
// bytes": there is nothing to send.
Result<Bytes> DownloadMediaFromURL(const Context& ctx, const http::Client& http,
                                   std::string_view address, const MediaFetchLimits& limits = {});

}  // namespace ostrel::gateway::whatsapp
