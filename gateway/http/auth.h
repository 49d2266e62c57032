#pragma once

#include <string>

#include "base/sql/pool.h"
#include "base/time.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// The daemon's session cookie, whose session names the request's owner.
inline constexpr std::string_view kSessionCookie = "better-auth.session_token";

// The session and API-key middleware of every non-public route. A request that carries the
// daemon's session cookie of a live session gets that session's owner in "X-Owner-Id", replacing
// what the client sent; a session that does not resolve changes nothing. With `global_api_key`
// set, a request must also carry it in "apikey" (compared in constant time), or it is answered
// 401 "UNAUTHORIZED".
Middleware NewAuthMiddleware(std::string global_api_key, sql::Pool& db,
                             const Clock& clock = SystemClock());

// The value of cookie `name`: by the cookie rules, or else from the raw header, where a value
// that the rules refuse still counts; empty when there is none.
std::string ExtractCookie(const Request& request, std::string_view name);

}  // namespace ostrel::gateway
