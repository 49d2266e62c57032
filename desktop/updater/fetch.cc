#include "desktop/updater/fetch.h"

#include <boost/url/parse.hpp>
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

bool IsAllowedUpdateUrl(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  const std::string host = parsed->host();
  return parsed->scheme_id() == boost::urls::scheme::http &&
         (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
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
