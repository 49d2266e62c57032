#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace ostrel::sidecars {

// The gateway's health document. Keys it does not list are ignored.
struct HealthComponent {
  std::string status;  // "up" or "down"; not examined
  bool gate = false;
  std::optional<std::string> detail;
};
struct HealthOutput {
  std::string status;  // "ok" or "not_ready"; not examined
  std::map<std::string, HealthComponent> components;
};
// The gateway's error body, of its 4xx and 5xx answers.
struct ErrorResponse {
  std::string code;
  std::string message;
  std::optional<std::string> details;  // the JSON text of any value but null
};

// The daemon's health document, decoded strictly: an unlisted key or value fails it.
enum class HealthResponseStatus { kOk, kNotReady };
enum class HealthResponseComponentsValueStatus { kUp, kDown };
struct HealthResponseComponentsValue {
  HealthResponseComponentsValueStatus status = HealthResponseComponentsValueStatus::kUp;
  bool gate = false;
  std::optional<std::string> detail;
};
struct HealthResponse {
  HealthResponseStatus status = HealthResponseStatus::kOk;
  std::map<std::string, HealthResponseComponentsValue> components;
};

// A decoded document with the answer it came in.
template <typename Document>
struct HealthAnswer {
  Document document;
  int status = 0;
  http::Headers headers;
};

// How a health call failed. Only whether it carries a status matters to callers.
inline constexpr ErrorKind kErrHealthInvalidRequest{"invalid health request"};
inline constexpr ErrorKind kErrHealthCommunication{"health request failed"};
inline constexpr ErrorKind kErrHealthErrorResponse{"health error response"};
inline constexpr ErrorKind kErrHealthUndecodable{"undecodable health payload"};
inline constexpr ErrorKind kErrHealthUnexpectedStatus{"unexpected health status"};

// The HTTP status that a failed health call carries: that of a gateway error response (400 to
// 599 with an ErrorResponse body) or of a status the call does not expect. Nothing for the rest.
std::optional<std::uint16_t> HealthFailureStatus(const Error& error);

// Asks the two sidecars whether they are healthy. Read-only and safe to share between threads;
// copies share one HTTP client and so one pool of connections. It sets no time-out of its own:
// the context bounds each call.
class HealthClient {
 public:
  // Base URLs, to which "/health" and "/v1/health" are appended as they stand.
  HealthClient(http::Client http, std::string gateway_url, std::string daemon_url);

  // The shell's client: the daemon at "http://127.0.0.1:" API_PORT (3030), the gateway at
  // "http://127.0.0.1:" CHANNEL_PORT (3032) "/api", the header x-owner-id "local" on every
  // request, and no proxy whatever the environment says, since both are on loopback.
  static HealthClient FromEnvironment();

  // GET <gateway>/health with api-version "1.0.0". Succeeds for 200 with a decodable document,
  // whatever its "status" says.
  Result<HealthAnswer<HealthOutput>> GatewayHealth(const Context& ctx) const;
  // GET <daemon>/v1/health with api-version "v1". Succeeds for 200 with a decodable document.
  Result<HealthAnswer<HealthResponse>> DaemonHealth(const Context& ctx) const;

  const std::string& gateway_url() const { return gateway_url_; }
  const std::string& daemon_url() const { return daemon_url_; }

 private:
  http::Client http_;
  std::string gateway_url_;
  std::string daemon_url_;
};

// Builds a HealthClient from parts, any of which may be missing until Build.
class HealthClientBuilder {
 public:
  HealthClientBuilder& gateway_url(std::string url);
  HealthClientBuilder& daemon_url(std::string url);
  HealthClientBuilder& http(http::Client client);
  // Fails with `MissingUrl("gateway_client")` or `MissingUrl("daemon_client")`, the gateway's
  // checked first. Without `http`, a client with no settings of its own is made.
  Result<HealthClient> Build() const;

 private:
  std::optional<std::string> gateway_url_;
  std::optional<std::string> daemon_url_;
  std::optional<http::Client> http_;
};

// Decoders of the documents above, exposed for their tests. A key given twice, text after the
// document, a missing key or a value of the wrong type fails both.
Result<HealthOutput> DecodeHealthOutput(std::string_view json);
Result<ErrorResponse> DecodeErrorResponse(std::string_view json);
Result<HealthResponse> DecodeHealthResponse(std::string_view json);

}  // namespace ostrel::sidecars
