#pragma once

// How handlers answer. A success body is the output record's JSON itself, or nothing; a failure
// is always the error body {"code","message","details"?}.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/fields.h"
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

void RespondEncodingFailure(ResponseWriter& writer);

// The payload's JSON and a line feed, encoded whole before anything is sent; a payload that cannot
// be encoded answers 500 "failed to encode response" in plain text instead.
template <typename T>
void RespondJSON(ResponseWriter& writer, int status, const T& payload) {
  Result<std::string> json = json::Encode(payload);
  if (!json) {
    RespondEncodingFailure(writer);
    return;
  }
  RespondJsonText(writer, status, *json);
}

// No body, but the JSON content type all the same.
inline void RespondJSON(ResponseWriter& writer, int status) {
  RespondJsonText(writer, status, std::nullopt);
}

// "Content-Type: text/plain; charset=utf-8" and "nosniff", for the few plain answers.
void RespondPlainText(ResponseWriter& writer, int status, std::string_view text);

}  // namespace ostrel::gateway
