/*
 * Turns errors into what an API client sees: an HTTP status and a JSON body. An application error
 * carries its code inside the general Error type, and the code selects the status through one
 * process-wide table, which lookups share and registration locks exclusively. MapErrorToHttp tries
 * the application error first, then two database conditions, and answers everything else with a
 * generic body while the real text goes to the log.
 */
#include "gateway/core/errors.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/sql/connection.h"

namespace ostrel::gateway {
namespace {

struct Registry {
  std::shared_mutex mutex;
  // The transparent comparator lets StatusForCode search with a string_view without building a
  // string.
  std::map<ErrorCode, int, std::less<>> statuses;  // guarded by mutex
};

// The static is initialised once even when threads race to the first call, and the table is filled
// before its pointer is visible, so no lock is taken here. The object is never deleted, so it
// stays usable during static destruction.
Registry& TheRegistry() {
  static Registry* const registry = [] {
    auto* made = new Registry;
    made->statuses = {
        {std::string(kInvalidId), 422},
        {std::string(kBusinessRuleViolation), 422},
        {std::string(kInvalidEntity), 422},
        {std::string(kNotFound), 404},
        {std::string(kEntityConflict), 409},
        {std::string(kValidationFailed), 400},
        {std::string(kUnauthorized), 401},
        {std::string(kForbidden), 403},
        {std::string(kBadRequest), 400},
        {std::string(kMethodNotAllowed), 405},
        {std::string(kDatabaseError), 500},
        {std::string(kExternalServiceError), 502},
        {std::string(kMissingEnvironmentVariable), 500},
        {std::string(kOptimisticLockConflict), 409},
    };
    return made;
  }();
  return *registry;
}

std::string BodyOf(const ErrorResponse& response) {
  // An unencodable details value leaves the body without it rather than without anything.
  auto body = json::Encode(response);
  if (!body) body = json::Encode(ErrorResponse{response.code, response.message, {}});
  // If the body without details fails to encode too, the client gets a lone line feed.
  return body.value_or("") + "\n";
}

}  // namespace

Error MakeAppError(AppError app_error) {
  std::string text = fmt::format("{}: {}", app_error.code, app_error.message);
  if (app_error.cause) text += fmt::format(" (caused by: {})", app_error.cause->text());
  // Copied out first, because app_error is moved into the error on the next line.
  std::optional<Error> cause = app_error.cause;
  Error error = Error::WithDetail(std::move(text), std::move(app_error));
  return cause ? error.CausedBy(*cause) : error;
}

Error NewBaseError(std::string_view code, std::string message) {
  return MakeAppError({.code = std::string(code), .message = std::move(message)});
}

Error NewBaseErrorWithCause(std::string_view code, std::string message, Error cause) {
  return MakeAppError(
      {.code = std::string(code), .message = std::move(message), .cause = std::move(cause)});
}

const AppError* FindAppError(const Error& error) { return error.As<AppError>(); }

void RegisterErrorCodes(const std::map<ErrorCode, int>& statuses) {
  Registry& registry = TheRegistry();
  // Held for the whole batch, so no lookup sees half of it.
  const std::unique_lock lock(registry.mutex);
  for (const auto& [code, status] : statuses) registry.statuses.insert_or_assign(code, status);
}

int StatusForCode(std::string_view code) {
  Registry& registry = TheRegistry();
  const std::shared_lock lock(registry.mutex);
  const auto found = registry.statuses.find(code);
  return found == registry.statuses.end() ? 500 : found->second;
}

// An application error wins even when its cause is a busy or full database. Its cause is never put
// in the body.
ErrorReply MapErrorToHttp(const Error& error) {
  if (const AppError* app_error = FindAppError(error)) {
    return {StatusForCode(app_error->code),
            BodyOf({app_error->code, app_error->message, app_error->details})};
  }
  for (const auto& [kind, message] :
       {std::pair{&sql::kErrBusy, "the database is busy: another program holds its write lock"},
        std::pair{&sql::kErrFull, "the disk is full: nothing was stored"}}) {
    if (error.Is(*kind)) {
      Log().Error("database error in HTTP mapper", {{"error", error}});
      // This status comes from the table, so registering DATABASE_ERROR anew changes it; the 500
      // at the end is fixed.
      return {StatusForCode(kDatabaseError), BodyOf({std::string(kDatabaseError), message, {}})};
    }
  }
  Log().Error("unhandled error in HTTP mapper", {{"error", error}});
  return {500, BodyOf({std::string(kInternalError), "an unexpected error occurred", {}})};
}

}  // namespace ostrel::gateway
