#pragma once

// The one HTTP client of every program, on libcurl.
//
//   http::Client client({.default_headers = {{"x-owner-id", "local"}}, .proxy = ""});
//   TRY_ASSIGN(http::Response response, client.Do(ctx, {.url = url, .timeout = 4s}));
//   if (response.status != 200) ...
//
// Only http and https are spoken, on redirects as well. Every call ends when its context does, and
// when its own time-out passes. A response body is bounded; larger ones stream to a writer or to a
// file. No error text holds a URL's query or user part, since those carry tokens.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::http {

// The request could not be made at all: a URL that does not parse, or a scheme other than http or
// https (also when a redirect leads there).
inline constexpr ErrorKind kErrInvalidRequest{"invalid http request"};
// No answer came: refused, reset, closed early, a name that does not resolve, a TLS failure.
inline constexpr ErrorKind kErrTransfer{"http transfer failed"};
// The request's own time-out passed. A context's deadline gives kErrDeadlineExceeded instead.
inline constexpr ErrorKind kErrTimeout{"http request timed out"};
// The body was larger than the request allows.
inline constexpr ErrorKind kErrTooLarge{"http response too large"};
// The answer began, but its body ended before the length it announced. Such an error is also a
// kErrTransfer.
inline constexpr ErrorKind kErrBodyCut{"http response body cut off"};
// Download only: the answer was not 2xx. The error's detail is the Response, body included.
inline constexpr ErrorKind kErrStatus{"unexpected http status"};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header of that name, in any letter case; null if there is none.
const std::string* FindHeader(const Headers& headers, std::string_view name);

// Settings shared by every request of a client.
struct ClientOptions {
  // Sent with every request, before the request's own.
  Headers default_headers;
  // Unset: the proxy named by the environment (http_proxy, https_proxy, all_proxy, no_proxy, and
  // their upper-case forms). Empty: none, whatever the environment says. Else a proxy URL.
  std::optional<std::string> proxy;
  // When set, chooses the proxy of each request by its URL in place of `proxy`: a proxy URL, or
  // empty for none. Called on the requesting thread.
  std::function<std::string(std::string_view url)> proxy_for;
  // The certificates that TLS trusts. Empty: the file named by SSL_CERT_FILE (and the folder named
  // by SSL_CERT_DIR), else the system's store.
  std::string ca_file;
  Duration connect_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
  std::string user_agent = "ostrel";
};

// Fills `buffer` with the next piece of an upload and returns its size; 0 ends the body.
using BodyReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;
// Takes the next piece of a response body. A failure aborts the transfer with that error.
using BodyWriter = std::function<Result<void>(ByteView piece)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body, unless `body_reader` is set; then that streams it, announcing `body_size` when given
  // and sending it chunked otherwise. Neither is sent with GET or HEAD.
  std::string body;
  BodyReader body_reader;
  std::optional<std::uint64_t> body_size;
  // Of Stream: sees the status and headers of a 2xx answer before its first piece reaches the
  // writer (so never for an empty body). A failure aborts the transfer with that error.
  std::function<Result<void>(const Response& head)> on_stream_start;
  // Bounds the whole exchange, together with the context's deadline. Zero: only the context does.
  Duration timeout{};
  bool follow_redirects = true;
  // Of a body held in memory: Do's, and the non-2xx body that Stream and Download keep.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

struct Response {
  int status = 0;
  // Those of the final answer, after redirects, in the order received.
  Headers headers;
  std::string body;
  // Where the answer came from, after redirects.
  std::string url;

  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Safe to use from any number of threads at once. Copies share one pool of connections, which are
// kept open for reuse; a client can be destroyed while copies still run requests.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Any status is a response; only a failed exchange is an error.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // As Do, but a 2xx body goes to `writer` as it arrives instead of into the response. Another
  // status keeps its body in the response, bounded by max_body_bytes, and never reaches `writer`.
  Result<Response> Stream(const Context& ctx, const Request& request,
                          const BodyWriter& writer) const;

  // Stores a 2xx body as the file `path`, readable by its owner only, which appears whole or not
  // at all (an existing one is replaced). Another status fails with kErrStatus and leaves `path`
  // as it was.
  Result<Response> Download(const Context& ctx, const Request& request,
                            const std::string& path) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The URL without its user part, query and fragment, for logs and error texts.
std::string RedactUrl(std::string_view url);

}  // namespace ostrel::http
