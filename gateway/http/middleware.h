#pragma once

#include <set>
#include <string>
#include <string_view>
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

// What a request must show to be served, so that a page in the user's browser cannot use the API:
// it reaches the port as easily as the daemon does.
struct BrowserRules {
  // The Host must name this machine's loopback ("localhost", 127.x.x.x or [::1], any port), so that
  // a page whose own name was made to resolve to 127.0.0.1 is not served. Off when the server
  // listens beyond loopback, where other names are expected and the API key guards the API.
  bool loopback_host_only = true;
  // Besides the gateway's own origin (its documentation page: "http://" and the request's Host),
  // the origins whose pages may call the API.
  std::vector<std::string> allowed_origins;
};

// Whether `host`, a Host header, names this machine's loopback: a name or address and an optional
// port.
bool IsLoopbackHost(std::string_view host);

// Refuses, with 403 "FORBIDDEN" and nothing run, a request that breaks `rules`: one whose Host is
// not loopback, or one that carries an Origin that is neither the gateway's own nor allowed.
// Requests without an Origin (the daemon, the shell, command-line tools) pass the second rule.
// Inside the CORS layer, so that OPTIONS is answered before either rule.
Handler RefuseBrowserRequests(BrowserRules rules, Handler next);

}  // namespace ostrel::gateway
