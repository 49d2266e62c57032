#pragma once

// SEAM: a stand-in for the application errors and the JSON writer of gateway/core and base/json,
// which have not landed yet. Replaced by them on merge; nothing here is meant to stay.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::gateway::seam {

struct AppError {
  std::string code;
  std::string message;
  std::optional<std::string> details_json;  // already JSON
};

Error NewAppError(std::string code, std::string message,
                  std::optional<std::string> details_json = std::nullopt);
const AppError* FindAppError(const Error& error);
int StatusForCode(std::string_view code);
// A JSON string literal with the gateway's escapes.
std::string JsonString(std::string_view text);

}  // namespace ostrel::gateway::seam
