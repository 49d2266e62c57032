#include "gateway/http/decode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "gateway/core/errors.h"
#include "gateway/http/server.h"

namespace ostrel::gateway::decoding {
namespace {

Error BadBody(std::string_view description) {
  return NewBaseError("BAD_REQUEST", fmt::format("invalid request body: {}", description));
}

// Whether the request says its body is JSON: "application/json", parameters such as a charset
// aside. A page in a browser can send a body of a few other types to any address without asking
// first; none of those is read as JSON.
bool DeclaredJson(const Request& request) {
  const std::string_view type = request.headers.Get("Content-Type");
  return EqualsIgnoringCase(Trim(type.substr(0, type.find(';'))), "application/json");
}

Error NotJson(const Request& request) {
  const std::string_view type = request.headers.Get("Content-Type");
  return BadBody(type.empty()
                     ? "no Content-Type, and it must be application/json"
                     : fmt::format("Content-Type {} is not application/json", Quote(type)));
}

}  // namespace

Result<json::Value> ParseBody(Request& request) {
  // An empty body reads as nothing at all, whatever its type says. One that declares a length, or
  // comes in chunks, is judged by its type before a byte of it is read.
  const std::string_view length = request.headers.Get("Content-Length");
  const bool announced =
      (!length.empty() && length != "0") || !request.headers.Get("Transfer-Encoding").empty();
  if (announced && !DeclaredJson(request)) return Fail(NotJson(request));
  if (Result<void> read = request.ReadBody(); !read) {
    if (read.error().Is(kErrBodyTooLarge)) {
      return Fail(BadBody(fmt::format("larger than the {} MiB that a request may carry",
                                      HttpServerOptions().max_body_bytes >> 20)));
    }
    // The server has answered already, or dropped the request: this answer goes nowhere.
    return Fail(BadBody(read.error().text()));
  }
  if (!request.body.empty() && !DeclaredJson(request)) return Fail(NotJson(request));
  auto parsed = json::Parse(request.body, {.max_depth = kMaxBodyDepth, .allow_trailing = true});
  if (!parsed) return Fail(BadBody(parsed.error().text()));
  if (parsed->IsNull()) return json::Value::Object();
  if (parsed->kind() != json::Kind::kObject) {
    return Fail(BadBody(fmt::format("expected an object, got {}", json::KindName(parsed->kind()))));
  }
  return *std::move(parsed);
}

Error BadField(std::string_view key, const Error& cause) {
  return NewBaseError("BAD_REQUEST", fmt::format("invalid field {}: {}", key, cause.text()));
}

std::optional<std::string> SourceText(const Request& request, std::string_view source) {
  const auto halves = Cut(source, ":");
  if (!halves) return std::nullopt;
  const auto [kind, name] = *halves;
  if (kind == "param") return std::string(request.PathValue(name));
  if (kind == "query") return QueryValue(request.raw_query, name);
  if (kind == "header") return std::string(request.headers.Get(name));
  if (kind == "cookie") {
    for (const Cookie& cookie : ParseCookies(request.headers)) {
      if (cookie.valid && cookie.name == name) return cookie.value;
    }
  }
  return std::nullopt;
}

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace ostrel::gateway::decoding
