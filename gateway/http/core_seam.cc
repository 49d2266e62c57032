/*
 * Builds errors that carry a code, a message and optional JSON details, and turns an Error into an
 * HTTP status with a JSON body. MakeAppError attaches the AppError as a detail, FindAppError looks
 * it up again, and MapErrorToHttp picks its answer by whether that lookup succeeds.
 */
#include "gateway/http/core_seam.h"

#include <map>

#include "base/json/writer.h"
#include "base/log.h"

namespace ostrel::gateway {

Error MakeAppError(AppError app_error) {
  // Built before the move below, which takes the strings out of app_error.
  std::string text = fmt::format("{}: {}", app_error.code, app_error.message);
  return Error::WithDetail(std::move(text), std::move(app_error));
}

Error NewBaseError(std::string_view code, std::string message) {
  return MakeAppError({.code = std::string(code), .message = std::move(message)});
}

const AppError* FindAppError(const Error& error) { return error.As<AppError>(); }

int StatusForCode(std::string_view code) {
  static const std::map<std::string, int, std::less<>> kStatuses = {
      {"INVALID_ID", 422},
      {"BUSINESS_RULE_VIOLATION", 422},
      {"INVALID_ENTITY", 422},
      {"NOT_FOUND", 404},
      {"ENTITY_CONFLICT", 409},
      {"VALIDATION_FAILED", 400},
      {"UNAUTHORIZED", 401},
      {"FORBIDDEN", 403},
      {"BAD_REQUEST", 400},
      {"METHOD_NOT_ALLOWED", 405},
      {"DATABASE_ERROR", 500},
      {"EXTERNAL_SERVICE_ERROR", 502},
      {"MISSING_ENVIRONMENT_VARIABLE", 500},
      {"OPTIMISTIC_LOCK_CONFLICT", 409}};
  const auto found = kStatuses.find(code);
  // An unlisted code becomes 500, so a new client error needs its own row.
  return found == kStatuses.end() ? 500 : found->second;
}

ErrorReply MapErrorToHttp(const Error& error) {
  const AppError* app_error = FindAppError(error);
  if (app_error == nullptr) {
    // The real error goes to the log; the client gets a fixed text.
    Log().Error("unhandled error in HTTP mapper", {{"error", error}});
    return {500, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n"};
  }
  std::string body = "{\"code\":" + json::Quoted(app_error->code) +
                     ",\"message\":" + json::Quoted(app_error->message);
  // Appended without quoting, so it must already be valid JSON.
  if (!app_error->details.text.empty()) body += ",\"details\":" + app_error->details.text;
  return {StatusForCode(app_error->code), body + "}\n"};
}

}  // namespace ostrel::gateway
