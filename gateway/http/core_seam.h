#pragma once

// SEAM: the subset of gateway/core/errors.h that this layer uses, until gateway/core lands; the
// same names, so that the merge replaces this include by that one and deletes these two files.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/fields.h"

namespace ostrel::gateway {

using ErrorCode = std::string;

struct AppError {
  ErrorCode code;
  std::string message;
  json::RawJson details;
  std::optional<Error> cause;
};

Error MakeAppError(AppError app_error);
Error NewBaseError(std::string_view code, std::string message);
const AppError* FindAppError(const Error& error);
int StatusForCode(std::string_view code);

struct ErrorReply {
  int status;
  std::string body;
};
ErrorReply MapErrorToHttp(const Error& error);

}  // namespace ostrel::gateway
