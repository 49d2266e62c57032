#pragma once

// The addresses from which a send takes its media: an http or https URL, which the live channel
// fetches, or a "data:" URL that carries the bytes itself. One grammar for the check that a send
// makes before anything is read or sent, and for the decoding that the live channel does.

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::gateway {

// Schemes are read in any case, "DATA:" and "HTTPS:" as well as "data:" and "https:".

// Whether `address` is a data URL, which carries its bytes itself.
bool IsDataURL(std::string_view address);

// Nothing when `address` is one of the above and, for a data URL, decodes to at least one byte;
// otherwise the "INVALID_MEDIA_URL" error that says why ("file:", "ftp:" and every other scheme,
// an http URL without a host, a data URL without its comma, with a payload that does not decode
// or with none). Reads a data URL without copying it.
Result<void> CheckMediaAddress(std::string_view address);

// "data:[<type>][;base64],<payload>": standard Base64 with padding (line breaks ignored) when the
// header holds ";base64", otherwise percent-decoding as in a query ("+" is a blank). The media
// type is ignored. A payload of no bytes fails: there is no media to send.
Result<Bytes> DecodeDataURL(std::string_view address);

}  // namespace ostrel::gateway
