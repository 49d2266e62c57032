/*
 * Asks the gateway and the daemon for their health over HTTP and turns the answers into typed
 * documents or health errors. A request goes through Get, then its status decides how the body is
 * read; Parse refuses repeated keys before Members picks out the fields by name and type. The
 * gateway's documents may carry unknown keys, while the daemon's may not. Failures are tagged with
 * a health error kind, and those raised over an HTTP status also carry that status for
 * HealthFailureStatus.
 */
#include "desktop/sidecars/health_client.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <set>
#include <span>

#include "base/text.h"
#include "desktop/sidecars/descriptor.h"

namespace ostrel::sidecars {
namespace {

namespace json = boost::json;

// What a failure that carries an HTTP status carries.
struct HealthStatusDetail {
  // The type is local to this file, so other code reads the status through HealthFailureStatus.
  std::uint16_t status;
};

// Events of the parser that only look for a key given twice in one object, which the document
// parser would let pass by keeping the last.
class DuplicateKeyCheck {
 public:
  // The parser requires these limits of its handler and fails a document that goes over one.
  static constexpr std::size_t max_object_size = 1'000'000;
  static constexpr std::size_t max_array_size = 1'000'000;
  static constexpr std::size_t max_key_size = 1'000'000;
  static constexpr std::size_t max_string_size = 1'000'000;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    // Each open object has its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} fails.
    objects_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    objects_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view piece, std::size_t, json::error_code&) {
    // The parser may hand over a key in pieces, for instance around an escape; they collect here
    // until on_key brings the last one.
    key_.append(piece.data(), piece.size());
    return true;
  }
  bool on_key(json::string_view piece, std::size_t, json::error_code& ec) {
    key_.append(piece.data(), piece.size());
    const bool fresh = objects_.back().insert(std::move(key_)).second;
    // Needed after the move, so that the next key starts from an empty string.
    key_.clear();
    // Returning false stops the parser, and the error code must be set along with it.
    if (!fresh) ec = json::error::syntax;
    return fresh;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  // Comments are off in the default parse options, so these two only complete the handler's
  // interface.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::vector<std::set<std::string>> objects_;
  std::string key_;
};

Result<json::value> Parse(std::string_view text) {
  json::basic_parser<DuplicateKeyCheck> check(json::parse_options{});
  json::error_code ec;
  // False says that no more text follows, so a document cut short is an error.
  check.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail("not one JSON document with distinct keys: {}", ec.message());
  // write_some stops after one complete document without complaint, so text after it, as in "{}
  // x", is refused by this second pass.
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail("bad JSON: {}", ec.message());
  return value;
}

// Reads the members of one object. A strict reader also fails at a key that was not asked for.
class Members {
 public:
  static Result<Members> Of(const json::value& value, std::string what) {
    if (!value.is_object()) return Fail("{}: not an object", what);
    return Members(value.as_object(), std::move(what));
  }

  Result<std::string> Text(std::string_view key) {
    TRY_ASSIGN(const json::value* value, Required(key));
    if (!value->is_string()) return Fail("{}.{}: not a string", what_, key);
    return std::string(value->as_string());
  }

  Result<bool> Boolean(std::string_view key) {
    TRY_ASSIGN(const json::value* value, Required(key));
    if (!value->is_bool()) return Fail("{}.{}: not a boolean", what_, key);
    return value->as_bool();
  }

  // Absent and null both give nothing.
  Result<std::optional<std::string>> OptionalText(std::string_view key) {
    const json::value* value = Find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) return Fail("{}.{}: not a string", what_, key);
    return std::string(value->as_string());
  }

  // Each member of the object under `key`, read by `read`.
  template <typename Value, typename Read>
  Result<std::map<std::string, Value>> Map(std::string_view key, Read read) {
    TRY_ASSIGN(const json::value* value, Required(key));
    if (!value->is_object()) return Fail("{}.{}: not an object", what_, key);
    std::map<std::string, Value> values;
    for (const auto& member : value->as_object()) {
      std::string name(member.key());
      // The label grows with the depth, giving for example HealthOutput.components.db in errors.
      TRY_ASSIGN(Members members, Of(member.value(), fmt::format("{}.{}.{}", what_, key, name)));
      // One bad entry fails the whole map; no partial result is returned.
      TRY_ASSIGN(Value decoded, read(members));
      values.emplace(std::move(name), std::move(decoded));
    }
    return values;
  }

  const json::value* Find(std::string_view key) {
    // Noted whether or not the key is present; NothingElse later checks the object's keys against
    // this set.
    seen_.insert(std::string(key));
    return object_->if_contains(json::string_view(key.data(), key.size()));
  }

  // Fails at the first key that was not asked for.
  Result<void> NothingElse() const {
    // Call this after the last read, since a key not yet asked for counts as unknown.
    for (const auto& member : *object_) {
      const std::string key(member.key());
      if (!seen_.contains(key)) return Fail("{}: unknown key {}", what_, Quote(key));
    }
    return {};
  }

  const std::string& what() const { return what_; }

 private:
  Members(const json::object& object, std::string what)
      : object_(&object), what_(std::move(what)) {}

  Result<const json::value*> Required(std::string_view key) {
    const json::value* value = Find(key);
    if (value == nullptr) return Fail("{}: missing key {}", what_, Quote(key));
    return value;
  }

  const json::object* object_;
  std::string what_;
  std::set<std::string> seen_;
};

// Any status text is accepted and unknown keys are ignored, unlike in ReadDaemonComponent.
Result<HealthComponent> ReadHealthComponent(Members& members) {
  HealthComponent component;
  TRY_ASSIGN(component.status, members.Text("status"));
  TRY_ASSIGN(component.gate, members.Boolean("gate"));
  TRY_ASSIGN(component.detail, members.OptionalText("detail"));
  return component;
}

template <typename Enum>
Result<Enum> ReadEnum(Members& members, std::string_view key,
                      std::initializer_list<std::pair<std::string_view, Enum>> values) {
  TRY_ASSIGN(const std::string text, members.Text(key));
  for (const auto& [name, value] : values) {
    // The match is exact, so with "up" and "down" allowed, "Up" fails.
    if (text == name) return value;
  }
  return Fail("{}.{}: unknown value {}", members.what(), key, Quote(text));
}

Result<HealthResponseComponentsValue> ReadDaemonComponent(Members& members) {
  using enum HealthResponseComponentsValueStatus;
  HealthResponseComponentsValue component;
  TRY_ASSIGN(component.status, ReadEnum<HealthResponseComponentsValueStatus>(
                                   members, "status", {{"up", kUp}, {"down", kDown}}));
  TRY_ASSIGN(component.gate, members.Boolean("gate"));
  TRY_ASSIGN(component.detail, members.OptionalText("detail"));
  // Makes this reader strict: {"status":"up","gate":true,"extra":1} fails at "extra".
  TRY(members.NothingElse());
  return component;
}

// Joins the kind and the number in one error; HealthFailureStatus reads the number back.
Error WithStatus(const ErrorKind& kind, std::string text, int status) {
  return Error::WithDetail(std::move(text), HealthStatusDetail{static_cast<std::uint16_t>(status)})
      .CausedBy(kind);
}

// How much of an undecodable body its error quotes.
constexpr std::size_t kQuotedBodyBytes = 512;

Error Undecodable(const std::string& url, const Error& cause, const std::string& body) {
  return Error(
      kErrHealthUndecodable,
      fmt::format("{}: {}: {}: body {}", http::RedactUrl(url), kErrHealthUndecodable.text(), cause,
                  Quote(std::string_view(body).substr(0, kQuotedBodyBytes))));
}

// The answer of one GET, or the failure of the exchange as a health failure.
Result<http::Response> Get(const http::Client& client, const Context& ctx, const std::string& url,
                           std::string_view api_version) {
  auto response = client.Do(ctx, {.url = url,
                                  .headers = {{"accept", "application/json"},
                                              {"api-version", std::string(api_version)}}});
  if (response) return response;
  // An invalid request gets its own kind; every other failure of the exchange counts as
  // communication.
  const ErrorKind& kind = response.error().Is(http::kErrInvalidRequest) ? kErrHealthInvalidRequest
                                                                        : kErrHealthCommunication;
  return Fail(response.error().CausedBy(kind));
}

template <typename Document>
Result<HealthAnswer<Document>> Answer(Document document, http::Response response) {
  // The body is not passed on, since the document was decoded from it.
  return HealthAnswer<Document>{std::move(document), response.status, std::move(response.headers)};
}

}  // namespace

Result<HealthOutput> DecodeHealthOutput(std::string_view text) {
  TRY_ASSIGN(const json::value value, Parse(text));
  // The reader points into value, so value has to stay a named local until the reading is done.
  TRY_ASSIGN(Members members, Members::Of(value, "HealthOutput"));
  HealthOutput output;
  TRY_ASSIGN(output.status, members.Text("status"));
  TRY_ASSIGN(output.components, members.Map<HealthComponent>("components", ReadHealthComponent));
  return output;
}

Result<ErrorResponse> DecodeErrorResponse(std::string_view text) {
  TRY_ASSIGN(const json::value value, Parse(text));
  TRY_ASSIGN(Members members, Members::Of(value, "ErrorResponse"));
  ErrorResponse response;
  TRY_ASSIGN(response.code, members.Text("code"));
  TRY_ASSIGN(response.message, members.Text("message"));
  // Any JSON type is allowed here and kept as serialized text; absent or null details leave the
  // field as it was.
  if (const json::value* details = members.Find("details"); details && !details->is_null()) {
    response.details = json::serialize(*details);
  }
  return response;
}

Result<HealthResponse> DecodeHealthResponse(std::string_view text) {
  using enum HealthResponseStatus;
  TRY_ASSIGN(const json::value value, Parse(text));
  TRY_ASSIGN(Members members, Members::Of(value, "HealthResponse"));
  HealthResponse response;
  TRY_ASSIGN(response.status, ReadEnum<HealthResponseStatus>(
                                  members, "status", {{"ok", kOk}, {"not_ready", kNotReady}}));
  TRY_ASSIGN(response.components,
             members.Map<HealthResponseComponentsValue>("components", ReadDaemonComponent));
  // Only the top level is checked here; each component was already checked as it was read.
  TRY(members.NothingElse());
  return response;
}

std::optional<std::uint16_t> HealthFailureStatus(const Error& error) {
  // Failed exchanges and undecodable bodies carry no status, so they give nothing, even when a
  // response did arrive.
  if (const auto* detail = error.As<HealthStatusDetail>()) return detail->status;
  return std::nullopt;
}

HealthClient::HealthClient(http::Client http, std::string gateway_url, std::string daemon_url)
    : http_(std::move(http)),
      gateway_url_(std::move(gateway_url)),
      daemon_url_(std::move(daemon_url)) {}

// Reads the same two variables, with the same fallbacks, as SidecarDescriptors, so under an
// unchanged environment the client asks at the ports the sidecars were given. The ports are fixed
// when the client is made; a later change of either variable does not reach it.
HealthClient HealthClient::FromEnvironment() {
  http::Client http({.default_headers = {{"x-owner-id", "local"}}, .proxy = ""});
  return HealthClient(std::move(http),
                      fmt::format("http://127.0.0.1:{}/api", PortFromEnv("CHANNEL_PORT", 3032)),
                      fmt::format("http://127.0.0.1:{}", PortFromEnv("API_PORT", 3030)));
}

Result<HealthAnswer<HealthOutput>> HealthClient::GatewayHealth(const Context& ctx) const {
  const std::string url = gateway_url_ + "/health";
  TRY_ASSIGN(http::Response response, Get(http_, ctx, url, "1.0.0"));
  const int status = response.status;
  if (status == 200) {
    auto document = DecodeHealthOutput(response.body);
    if (!document) return Fail(Undecodable(url, document.error(), response.body));
    return Answer(*std::move(document), std::move(response));
  }
  // The body is read as an ErrorResponse: 503 with code "busy" and message "wait" gives "status
  // 503: busy: wait" after the URL.
  if (status >= 400 && status <= 599) {
    auto document = DecodeErrorResponse(response.body);
    // A 502 with an HTML body ends here as undecodable, and its status is not attached.
    if (!document) return Fail(Undecodable(url, document.error(), response.body));
    return Fail(WithStatus(kErrHealthErrorResponse,
                           fmt::format("{}: status {}: {}: {}", http::RedactUrl(url), status,
                                       document->code, document->message),
                           status));
  }
  // Left for everything else, such as 204 or 302.
  return Fail(WithStatus(kErrHealthUnexpectedStatus,
                         fmt::format("{}: unexpected status {}", http::RedactUrl(url), status),
                         status));
}

Result<HealthAnswer<HealthResponse>> HealthClient::DaemonHealth(const Context& ctx) const {
  const std::string url = daemon_url_ + "/v1/health";
  TRY_ASSIGN(http::Response response, Get(http_, ctx, url, "v1"));
  // No error document is read from the daemon: a 503 fails on its status alone and its body is
  // dropped. A not_ready answer with status 200 succeeds, so callers must look at the document's
  // status.
  if (response.status != 200) {
    return Fail(
        WithStatus(kErrHealthUnexpectedStatus,
                   fmt::format("{}: unexpected status {}", http::RedactUrl(url), response.status),
                   response.status));
  }
  auto document = DecodeHealthResponse(response.body);
  if (!document) return Fail(Undecodable(url, document.error(), response.body));
  return Answer(*std::move(document), std::move(response));
}

HealthClientBuilder& HealthClientBuilder::gateway_url(std::string url) {
  gateway_url_ = std::move(url);
  return *this;
}

HealthClientBuilder& HealthClientBuilder::daemon_url(std::string url) {
  daemon_url_ = std::move(url);
  return *this;
}

HealthClientBuilder& HealthClientBuilder::http(http::Client client) {
  http_ = std::move(client);
  return *this;
}

Result<HealthClient> HealthClientBuilder::Build() const {
  // The gateway is checked first, so with both URLs missing the error names only that one.
  if (!gateway_url_) return Fail("MissingUrl(\"gateway_client\")");
  if (!daemon_url_) return Fail("MissingUrl(\"daemon_client\")");
  // The fields are copied, not moved, so the builder can build again. With no client set, a
  // default-constructed one is used, without the settings FromEnvironment makes.
  return HealthClient(http_.value_or(http::Client()), *gateway_url_, *daemon_url_);
}

}  // namespace ostrel::sidecars
