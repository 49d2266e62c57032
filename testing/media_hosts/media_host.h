#pragma once

// Media hosts for tests: HTTPS servers on loopback whose certificate comes from a certificate
// authority of their own, which the client trusts through its CA file setting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/tasks.h"

struct ssl_ctx_st;

namespace ostrel::test {

// A new authority and one certificate for 127.0.0.1 that it signed, made with the openssl command
// in a temporary folder that goes with this.
class TestAuthority {
 public:
  static Result<std::unique_ptr<TestAuthority>> New();
  ~TestAuthority();

  // The authority's certificate: the CA file that clients trust.
  std::string ca_file() const { return folder_ + "/ca.pem"; }
  std::string certificate_file() const { return folder_ + "/host.pem"; }
  std::string key_file() const { return folder_ + "/host.key"; }

 private:
  explicit TestAuthority(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

struct MediaRequest {
  std::string method;
  std::string target;  // path and query, as sent
  http::Headers headers;
  std::string body;

  const std::string* Header(std::string_view name) const { return http::FindHeader(headers, name); }
};

struct MediaReply {
  int status = 200;
  http::Headers headers;
  std::string body;
  // When set, the body is this file's content instead, sent in pieces.
  std::string body_file;
  // Announces this many more bytes than it sends, then closes: a transfer cut short.
  std::size_t cut_short_by = 0;
};

// One HTTPS host. Each connection carries one request, on a thread of its own; the handler may
// run on several threads at once.
class MediaHost {
 public:
  using Handler = std::function<MediaReply(const MediaRequest&)>;

  static Result<std::unique_ptr<MediaHost>> Start(const TestAuthority& authority, Handler handler);
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;
  ~MediaHost();

  // "127.0.0.1:<port>": what the media connection lists as a host name.
  std::string host() const;
  int requests() const { return requests_.load(); }

 private:
  MediaHost(Handler handler, ssl_ctx_st* tls, int listener, std::uint16_t port);
  void Accept(const Context& ctx);
  void Serve(const Context& ctx, int fd);

  const Handler handler_;
  ssl_ctx_st* const tls_;
  const int listener_;
  const std::uint16_t port_;
  std::atomic<int> requests_ = 0;
  TaskGroup group_;  // last, so that it stops before the rest goes
};

}  // namespace ostrel::test
