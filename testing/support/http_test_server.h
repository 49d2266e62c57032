#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/http_client.h"
#include "base/tasks.h"

namespace ostrel::test {

struct HttpRequestSeen {
  std::string method;
  std::string target;  // path and query, as sent
  http::Headers headers;
  std::string body;  // chunked bodies arrive decoded

  const std::string* Header(std::string_view name) const { return http::FindHeader(headers, name); }
};

struct HttpReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  // Keeps the connection open without a word until the server stops.
  bool never_answer = false;
  // Announces the whole body, sends only its first half, and closes the connection.
  bool cut_short = false;
};

// A loopback HTTP/1.1 server that hands each request to a function, on a thread per connection,
// and keeps connections alive. The function may run on several threads at once.
class HttpTestServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestSeen&)>;

  // Listens on 127.0.0.1 at `port`, or at a port of the system's choice when it is 0.
  static Result<std::unique_ptr<HttpTestServer>> Start(Handler handler, std::uint16_t port = 0);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const;
  // The connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  HttpTestServer(Handler handler, UniqueFd listener, std::uint16_t port);
  void Accept(const Context& ctx);
  void Serve(const Context& ctx, UniqueFd connection);

  const Handler handler_;
  const UniqueFd listener_;
  const std::uint16_t port_;
  std::atomic<int> connections_ = 0;
  TaskGroup group_;  // last, so that it stops before the rest goes
};

}  // namespace ostrel::test
