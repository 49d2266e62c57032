#pragma once

// Application errors: the failures that reach an API client, each with a code that selects the
// HTTP status. Any other error reaches a client only as a generic internal error.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/fields.h"

namespace ostrel::gateway {

// Codes are upper snake case, compared exactly.
using ErrorCode = std::string;

inline constexpr std::string_view kInvalidId = "INVALID_ID";
inline constexpr std::string_view kBusinessRuleViolation = "BUSINESS_RULE_VIOLATION";
inline constexpr std::string_view kInvalidEntity = "INVALID_ENTITY";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kEntityConflict = "ENTITY_CONFLICT";
inline constexpr std::string_view kValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kMethodNotAllowed = "METHOD_NOT_ALLOWED";
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
inline constexpr std::string_view kExternalServiceError = "EXTERNAL_SERVICE_ERROR";
inline constexpr std::string_view kMissingEnvironmentVariable = "MISSING_ENVIRONMENT_VARIABLE";
inline constexpr std::string_view kOptimisticLockConflict = "OPTIMISTIC_LOCK_CONFLICT";
// Answer 500 without being registered.
inline constexpr std::string_view kPanic = "PANIC";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";

// The detail of an application error, found through any wrapping with FindAppError.
struct AppError {
  ErrorCode code;
  // Shown to the client as it stands.
  std::string message;
  // JSON for the client, such as the list of failed validation rules; empty for none.
  json::RawJson details;
  // For logs and for matching; never shown to the client.
  std::optional<Error> cause;
};

// An error whose text is "CODE: message", or "CODE: message (caused by: <cause>)", and which
// matches whatever the cause matches.
Error MakeAppError(AppError app_error);
Error NewBaseError(std::string_view code, std::string message);
Error NewBaseErrorWithCause(std::string_view code, std::string message, Error cause);

// The outermost application error in the chain, or null.
const AppError* FindAppError(const Error& error);

// Merges codes into the process-wide registry; a code given again takes the new status. Safe from
// any thread.
void RegisterErrorCodes(const std::map<ErrorCode, int>& statuses);
// The registered status, or 500.
int StatusForCode(std::string_view code);

// The body of every failed request: {"code":…,"message":…,"details":…}, "details" only when set.
struct ErrorResponse {
  ErrorCode code;
  std::string message;
  json::RawJson details;

  static constexpr auto JsonFields() {
    return json::Fields("ErrorResponse", json::Field("code", &ErrorResponse::code),
                        json::Field("message", &ErrorResponse::message),
                        json::Field("details", &ErrorResponse::details).OmitEmpty());
  }
};

struct ErrorReply {
  int status;
  // The compact JSON of the ErrorResponse and a line feed, for "Content-Type: application/json".
  std::string body;
};

// What to answer for `error`: the status and body of its outermost application error; for a
// database that stayed locked past the busy time-out or found no room to write, "DATABASE_ERROR"
// saying which, as nothing of the request was stored and the client may try again; else 500 with
// "INTERNAL_ERROR", which is logged ("unhandled error in HTTP mapper") since the client learns
// nothing of it.
ErrorReply MapErrorToHttp(const Error& error);

}  // namespace ostrel::gateway
