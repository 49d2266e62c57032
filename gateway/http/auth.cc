/*
 * Middleware that turns a session cookie into an owner id and then checks the API key. The owner
 * travels to later handlers in the X-Owner-Id request header, so it is resolved before next runs.
 * A cookie that leads to no owner does not stop the request; only the key check answers in place
 * of the next handler.
 */
#include "gateway/http/auth.h"

#include "base/digest.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/errors.h"
#include "gateway/core/queries.h"
#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

// The session token, without the signature that may follow its first "." (it is not checked:
// the token alone names the session).
std::string SessionToken(std::string_view cookie) {
  // Decoding comes before the cut, so an encoded dot also ends the token; a value that cannot be
  // decoded is used raw. "abc.sig" gives "abc", while ".sig" stays whole because its dot is at 0.
  std::string token = PercentDecode(cookie, true).value_or(std::string(cookie));
  if (const std::size_t dot = token.find('.'); dot != std::string::npos && dot > 0) {
    token.resize(dot);
  }
  return token;
}

void ResolveOwner(Request& request, sql::Pool& db, const Clock& clock) {
  const std::string cookie = ExtractCookie(request, kSessionCookie);
  if (cookie.empty()) return;
  const auto row = db.QueryRow<std::optional<std::string>>(
      request.context,
      "SELECT active_owner_id FROM authentication_sessions WHERE token = ?1 AND expires_at > ?2",
      SessionToken(cookie), clock.Now().UnixMillis());
  // Two layers are told apart here: a failed query, and a query that found no live session. A row
  // whose active_owner_id is NULL passes and ends at the empty check below.
  if (!row || !*row) {
    const Error error = row ? Error(kErrNoRows) : row.error();
    Log().Debug("session middleware: DB query failed", {{"error", error}});
    return;
  }
  const std::string owner = (*row)->value_or("");
  if (owner.empty()) return;
  request.headers.Set("X-Owner-Id", owner);
  Log().Debug("session middleware: resolved", {{"ownerId", owner}});
}

}  // namespace

std::string ExtractCookie(const Request& request, std::string_view name) {
  for (const Cookie& cookie : ParseCookies(request.headers)) {
    if (cookie.valid && cookie.name == name) return cookie.value;
  }
  // Falls back to the raw header for a cookie that the parser left out or marked invalid. The size
  // test keeps name.size() a valid index, and the '=' test stops a longer name with the same
  // prefix from matching.
  for (const std::string_view piece : Split(request.headers.Get("Cookie"), ';')) {
    const std::string_view part = Trim(piece);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return "";
}

// The handlers keep references to db and clock, so both must outlive them; the key is copied into
// each handler.
Middleware NewAuthMiddleware(std::string global_api_key, sql::Pool& db, const Clock& clock) {
  return [key = std::move(global_api_key), &db, &clock](Handler next) -> Handler {
    return [key, &db, &clock, next = std::move(next)](Request& request, ResponseWriter& writer) {
      ResolveOwner(request, db, clock);
      // An empty configured key switches the check off altogether.
      if (!key.empty()) {
        const std::string_view given = request.headers.Get("apikey");
        if (given.empty()) {
          return RespondError(writer, NewBaseError("UNAUTHORIZED", "apikey header is required"));
        }
        if (!ConstantTimeEqual(given, key)) {
          return RespondError(writer, NewBaseError("UNAUTHORIZED", "invalid API key"));
        }
      }
      next(request, writer);
    };
  };
}

}  // namespace ostrel::gateway
