#include "desktop/updater/fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace ostrel::desktop {
namespace {

struct Download {
  const Context* ctx;
  std::size_t max_size;
  Bytes body;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  if (download.body.size() + bytes > download.max_size) {
    download.too_large = true;
    return 0;
  }
  download.body.insert(download.body.end(), data, data + bytes);
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Download*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

// Read with curl's own parser, so that the check sees the host that curl will connect to.
// (Boost.URL 1.81 reads "http://127.0.0.1.evil.example/" as host "127.0.0.1".)
bool IsAllowedUpdateUrl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::string();
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

Result<Bytes> FetchOverHttp(const Context& ctx, const std::string& url, std::size_t max_size) {
  if (!IsAllowedUpdateUrl(url)) return Fail("refusing to fetch {}: not https", url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl cannot start");
  Download download{.ctx = &ctx, .max_size = max_size, .body = {}};
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &download);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && bundle[0] != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  }
  const CURLcode code = curl_easy_perform(handle);
  if (download.too_large) return Fail("{} is larger than {} bytes", url, max_size);
  TRY(ctx.Check());
  if (code != CURLE_OK) {
    return Fail("fetch {}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail("fetch {}: status {}", url, status);
  return std::move(download.body);
}

}  // namespace ostrel::desktop
