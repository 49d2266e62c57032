#include "gateway/http/middleware.h"

#include <exception>

#include "base/log.h"
#include "base/time.h"
#include "gateway/core/errors.h"
#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Handler Recovery(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    try {
      next(request, writer);
    } catch (...) {
      Log().Error("panic recovered", {{"panic", DescribeCurrentException()},
                                      {"path", request.DecodedPath()},
                                      {"method", request.method}});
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
    next(request, writer);
    const int status = writer.status() == 0 ? 200 : writer.status();
    Log().Info("request", {{"method", request.method},
                           {"path", request.DecodedPath()},
                           {"status", status},
                           {"duration", watch.Elapsed()}});
  };
}

Handler Cors(std::vector<std::string> allowed_origins, Handler next) {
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
    if (request.method == "OPTIONS") {
      writer.WriteHeader(204);
      return;
    }
    next(request, writer);
  };
}

}  // namespace ostrel::gateway
