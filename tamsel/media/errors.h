#pragma once

// The errors of media transfers besides those of the client's set. Callers match them with
// Error::Is.

#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "tamsel/connection/errors.h"

namespace ostrel::tamsel {

// The media connection holds no host to try.
inline constexpr ErrorKind kErrNoMediaHosts{"no media hosts"};

// A media host answered with a status other than 200. The error's detail is a
// DownloadHTTPError; the statuses that end a download at once also match their own kind.
inline constexpr ErrorKind kErrMediaDownloadFailed{"media download failed"};
inline constexpr ErrorKind kErrMediaDownloadFailedWith403{"download failed with status code 403"};
inline constexpr ErrorKind kErrMediaDownloadFailedWith404{"download failed with status code 404"};
inline constexpr ErrorKind kErrMediaDownloadFailedWith410{"download failed with status code 410"};

struct DownloadHTTPError {
  int status = 0;
  http::Headers headers;
};

// "download failed with status code <status>", of kind kErrMediaDownloadFailed.
Error MakeDownloadHTTPError(DownloadHTTPError response);

// The plaintext that a download delivers together with a length or plaintext-hash mismatch: the
// detail of such an error.
struct MismatchedMedia {
  Bytes data;
};

}  // namespace ostrel::tamsel
