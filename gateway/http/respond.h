#pragma once

// How handlers answer. A success body is the output record's JSON itself, or nothing; a failure
// is always the error body {"code","message","details"?}.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/http/message.h"

namespace ostrel::gateway {

// The error body and status of the application error found in `error`'s chain, outermost first;
// anything else is logged and answers 500 "INTERNAL_ERROR" without showing its text.
void MapErrorToHTTP(ResponseWriter& writer, const Error& error);
inline void RespondError(ResponseWriter& writer, const Error& error) {
  MapErrorToHTTP(writer, error);
}

// `json` already encoded, without its closing line feed; nothing means no body at all.
void RespondJsonText(ResponseWriter& writer, int status, std::optional<std::string_view> json);

// "Content-Type: text/plain; charset=utf-8" and "nosniff", for the few plain answers.
void RespondPlainText(ResponseWriter& writer, int status, std::string_view text);

}  // namespace ostrel::gateway
