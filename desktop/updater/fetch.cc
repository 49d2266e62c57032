#include "desktop/updater/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "base/http_client.h"

namespace ostrel::desktop {
namespace {

constexpr int kMaxRedirects = 5;

std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    parsed.reset();
  }
  return parsed;
}

std::string Part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return {};
  std::string copy(text);
  curl_free(text);
  return copy;
}

// `location` read against `base`, as a browser would.
std::string Resolve(const std::string& base, const std::string& location) {
  auto url = ParseUrl(base);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
  return Part(url.get(), CURLUPART_URL);
}

}  // namespace

// Read with curl's own parser, so that the check sees the host that curl will connect to.
// (Boost.URL 1.81 reads "http://127.0.0.1.evil.example/" as host "127.0.0.1".)
bool IsAllowedUpdateUrl(std::string_view url) {
  auto parsed = ParseUrl(std::string(url));
  if (!parsed) return false;
  const std::string scheme = Part(parsed.get(), CURLUPART_SCHEME);
  const std::string host = Part(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

Result<Bytes> FetchOverHttp(const Context& ctx, const std::string& url, std::size_t max_size) {
  static const http::Client client;
  std::string current = url;
  // Redirects are followed here, so that each hop passes the same check as the first.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (!IsAllowedUpdateUrl(current)) {
      return Fail("refusing to fetch {}: not https", http::RedactUrl(current));
    }
    TRY_ASSIGN(
        http::Response response,
        client.Do(ctx, {.url = current, .follow_redirects = false, .max_body_bytes = max_size}));
    if (response.status >= 300 && response.status < 400 && response.Header("location")) {
      current = Resolve(current, *response.Header("location"));
      continue;
    }
    if (response.status != 200) {
      return Fail("fetch {}: status {}", http::RedactUrl(current), response.status);
    }
    return ToBytes(ByteView(response.body));
  }
  return Fail("fetch {}: too many redirects", http::RedactUrl(url));
}

}  // namespace ostrel::desktop
