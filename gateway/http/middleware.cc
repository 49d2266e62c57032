/*
 * Wraps a Handler in checks and side effects, each function returning a new Handler that owns
 * `next` and the settings it needs. A request passes inward through the wrappers until one answers
 * it without calling `next`, as a refusal or an OPTIONS request does. The order in which they are
 * nested matters, since a wrapper sees only what those inside it do.
 */
#include "gateway/http/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/errors.h"
#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled, so this may be called only from within a catch block;
    // elsewhere the throw ends the program.
    throw;
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A port after the name: digits, at most five.
bool IsPortSuffix(std::string_view rest) {
  // No port at all is fine, but a lone ":" is not. Only the length and the digits are checked, so
  // ":99999" passes.
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  const std::string_view digits = rest.substr(1);
  return !digits.empty() && digits.size() <= 5 && std::ranges::all_of(digits, IsDigit);
}

void Refuse(const Request& request, ResponseWriter& writer, std::string message) {
  Log().Warn("request refused",
             {{"method", request.method}, {"path", request.DecodedPath()}, {"error", message}});
  RespondError(writer, NewBaseError(kForbidden, std::move(message)));
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || !IsPortSuffix(host.substr(close + 1))) return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &address) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && !IsPortSuffix(host.substr(colon))) return false;
  const std::string_view name = host.substr(0, colon);
  if (EqualsIgnoringCase(name, "localhost") || EqualsIgnoringCase(name, "localhost.")) return true;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(name).c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

Handler Recovery(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    try {
      next(request, writer);
    } catch (...) {
      Log().Error("panic recovered", {{"panic", DescribeCurrentException()},
                                      {"path", request.DecodedPath()},
                                      {"method", request.method}});
      // If part of the answer has already left, an error body would be appended to it, so the
      // connection is cut instead. Otherwise Reset clears the status, without which the error's
      // own status would be ignored.
      if (!writer.Reset()) {
        writer.Abort();
        return;
      }
      MapErrorToHTTP(writer, NewBaseError("PANIC", "internal server error"));
    }
  };
}

Handler Logging(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    const Stopwatch watch;
    // An exception from `next` skips the log line below, so Recovery has to sit inside this
    // wrapper for failed requests to be logged with their status.
    next(request, writer);
    // A handler that wrote nothing leaves 0, which is logged as 200.
    const int status = writer.status() == 0 ? 200 : writer.status();
    Log().Info("request", {{"method", request.method},
                           {"path", request.DecodedPath()},
                           {"status", status},
                           {"duration", watch.Elapsed()}});
  };
}

Handler Cors(std::vector<std::string> allowed_origins, Handler next) {
  // The transparent std::less<> lets a string_view be looked up without building a string.
  const std::set<std::string, std::less<>> allowed(allowed_origins.begin(), allowed_origins.end());
  return [allowed, next = std::move(next)](Request& request, ResponseWriter& writer) {
    Headers& headers = writer.headers();
    const std::string_view origin = request.headers.Get("Origin");
    if (!origin.empty() && allowed.contains(origin)) {
      headers.Set("Access-Control-Allow-Origin", origin);
    }
    headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    headers.Set("Access-Control-Allow-Credentials", "true");
    headers.Set("Access-Control-Max-Age", "86400");
    // Every OPTIONS request ends here, with the headers set above, and does not reach `next`.
    if (request.method == "OPTIONS") {
      writer.WriteHeader(204);
      return;
    }
    next(request, writer);
  };
}

Handler RefuseBrowserRequests(BrowserRules rules, Handler next) {
  const std::set<std::string, std::less<>> allowed(rules.allowed_origins.begin(),
                                                   rules.allowed_origins.end());
  return [loopback_only = rules.loopback_host_only, allowed, next = std::move(next)](
             Request& request, ResponseWriter& writer) {
    const std::string_view host = request.headers.Get("Host");
    // Comes before the origin check, because a page under another name that resolves to this
    // machine sends matching Host and Origin and would count as own below. A missing Host is
    // refused too.
    if (loopback_only && !IsLoopbackHost(host)) {
      return Refuse(request, writer,
                    fmt::format("request refused: host {} is not this machine's loopback address",
                                Quote(host)));
    }
    const std::string_view origin = request.headers.Get("Origin");
    const bool own = !host.empty() && EqualsIgnoringCase(origin, fmt::format("http://{}", host));
    // A request without Origin passes, as clients other than browsers usually send none.
    if (!origin.empty() && !own && !allowed.contains(origin)) {
      return Refuse(request, writer,
                    fmt::format("request refused: origin {} is not allowed", Quote(origin)));
    }
    next(request, writer);
  };
}

}  // namespace ostrel::gateway
