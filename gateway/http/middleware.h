#pragma once

#include <set>
#include <string>
#include <vector>

#include "gateway/http/message.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// Turns an exception from the handler into 500 "PANIC" and a log line. When part of the answer
// has already reached the client, the connection is closed instead, so that no client takes a
// truncated answer for a whole one.
Handler Recovery(Handler next);

// One Info line "request" per answered request, with its status and duration.
Handler Logging(Handler next);

// The CORS layer around the whole multiplexer: fixed headers on every answer, the origin echoed
// when it is one of `allowed_origins` (exact text), and 204 for every OPTIONS request.
Handler Cors(std::vector<std::string> allowed_origins, Handler next);

}  // namespace ostrel::gateway
