/*
 * Runs HTTP exchanges with libcurl on the calling thread. Do, Stream and Download all go through
 * Shared::Perform, which takes a pair of handles from the idle pool, sets its options and drives
 * it until curl is done or the context ends. Meanwhile curl calls OnHeader, OnBody, OnUpload and
 * OnProgress, which share a Transfer on Perform's stack; a callback that fails leaves its reason
 * there for Perform to return. Scope guards detach and reset the handle before it goes back to the
 * pool, whose list is guarded by a mutex.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/defer.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/text.h"

namespace ostrel::http {
namespace {

// Idle transfers kept with their open connections; more than this are closed when they finish.
constexpr std::size_t kMaxIdleTransfers = 8;
// Curl bounds each header line; this bounds them all together.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// The longest a transfer sleeps between looks at its context, should a wake-up be missed.
constexpr int kLongestPollMillis = 1000;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// One easy handle in a multi handle of its own, so that a wait can be woken from another thread.
// The multi handle keeps the connection cache, which outlives each transfer.
struct Connection {
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURL, EasyCleanup> easy;  // destroyed first
};

// Global set-up has to be finished before handles are made. call_once also makes a second thread
// wait until the first is through.
void InitializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenCharacter(char c) {
  // Plain ASCII ranges, so the locale has no say. Spaces, colons and control characters fail,
  // which keeps a name or method from running into what follows it.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").contains(c);
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsTokenCharacter);
}

// A value that cannot end its line early and so add headers of its own.
bool IsSafeHeaderValue(std::string_view value) {
  // The length 3 is needed: without it the view would end at the NUL and leave that character out
  // of the search.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Appends a copy of `line`. On failure curl returns null and leaves the old list alone, so `list`
// still owns it.
bool AppendLine(HeaderList& list, const std::string& line) {
  curl_slist* const longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) return false;
  (void)list.release();  // now part of `longer`
  // For a list that is not empty, curl returns the same head pointer. Without the release above,
  // this reset would free the list it is about to keep.
  list.reset(longer);
  return true;
}

Result<void> AppendHeader(HeaderList& list, const Header& header) {
  if (!IsToken(header.name) || !IsSafeHeaderValue(header.value)) {
    // The text quotes the name only; a value may be a credential.
    return Fail(kErrInvalidRequest, "bad header {}", Quote(header.name));
  }
  // Curl drops a header written "name:", and sends an empty one written "name;".
  const std::string line =
      header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
  if (!AppendLine(list, line)) return Fail(kErrInvalidRequest, "out of memory for headers");
  return {};
}

// What the callbacks of one transfer share.
struct Transfer {
  const Context& ctx;
  const Request& request;
  const BodyWriter* writer;  // null: the body goes into the response
  CURL* easy;
  Response response;
  std::size_t header_bytes = 0;
  bool stream_started = false;
  std::optional<Error> failure;  // why a callback stopped the transfer

  // Curl knows the status by the time body bytes arrive, so it can be asked here. Redirects and
  // errors are not 2xx and so never reach the writer.
  bool StreamsBody() {
    if (writer == nullptr) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }
};

// Curl calls this once for each header line. Returning anything but the line's size makes it abort
// the transfer, and Perform then reports `failure`.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new answer: after a redirect, or after 100 Continue
    transfer.response.headers.clear();
    transfer.header_bytes = 0;
  }
  transfer.header_bytes += line.size();
  if (transfer.header_bytes > kMaxHeaderBytes) {
    transfer.failure = Error(kErrTooLarge, "headers too large");
    return 0;
  }
  // The blank line that ends the headers has no colon and adds nothing. The cut is at the first
  // colon, so a value may hold more of them.
  if (const auto parts = Cut(Trim(line), ":")) {
    transfer.response.headers.push_back(
        {std::string(Trim(parts->first)), std::string(Trim(parts->second))});
  }
  return line.size();
}

// Sends a piece to the writer or to the response, by status. As in OnHeader, a return value other
// than the piece's size aborts.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  if (transfer.StreamsBody()) {
    // The exchange sets the flag on the first piece, so the hook runs once. The head it sees has
    // status and headers, but its `url` is filled in only after the transfer.
    if (!std::exchange(transfer.stream_started, true) && transfer.request.on_stream_start) {
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = static_cast<int>(status);
      if (auto started = transfer.request.on_stream_start(transfer.response); !started) {
        transfer.failure = started.error();
        return 0;
      }
    }
    if (auto written = (*transfer.writer)(ByteView(piece)); !written) {
      transfer.failure = written.error();
      return 0;
    }
    return piece.size();
  }
  std::string& body = transfer.response.body;
  // `body` never grows past the limit, so the subtraction cannot wrap, whereas adding the sizes
  // might. With a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 fails.
  if (piece.size() > transfer.request.max_body_bytes - body.size()) {
    transfer.failure =
        Error(kErrTooLarge, fmt::format("body beyond {} bytes", transfer.request.max_body_bytes));
    return 0;
  }
  body.append(piece);
  return piece.size();
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto filled = transfer.request.body_reader(
      std::span(reinterpret_cast<std::uint8_t*>(buffer), size * count));
  if (!filled) {
    transfer.failure = filled.error();
    return CURL_READFUNC_ABORT;
  }
  // Curl must not be told of more bytes than its buffer holds, whatever the reader claims. A
  // result of 0 ends the body.
  return std::min(*filled, size * count);
}

// A nonzero result aborts the transfer. Perform then takes the error from the context itself, so
// no `failure` is set here.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.Done() ? 1 : 0;
}

// Rounds up so that curl does not give up before the time has passed: 1.2 ms becomes 2. Zero and
// negative durations become 1, because curl reads 0 as no limit of ours. The upper bound, about 11
// days, fits a 32-bit long.
long CeilMillis(Duration duration) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<long>(std::clamp<std::int64_t>(millis, 1, 1'000'000'000));
}

}  // namespace

// The pointer is into `headers` and holds only as long as that list is not changed or destroyed.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string RedactUrl(std::string_view url) {
  std::string_view rest = url;
  std::string redacted;
  if (const auto parts = Cut(url, "://")) {
    redacted.append(parts->first).append("://");
    rest = parts->second;
    // The user part can only stand before the first of these characters, so an @ in a path is
    // kept. The last @ counts: after the scheme, u:p@q@h/x?k has its authority end at 7 and its
    // last @ at 5, which leaves h/x.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    if (const std::size_t at = rest.substr(0, authority_end).rfind('@');
        at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  redacted.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return redacted;
}

struct Client::Shared {
  ClientOptions options;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by mutex

  // Hands out the connection given back last, or makes a new one outside the lock. The caller
  // alone uses it until Give. Null means that curl could not create a handle.
  std::unique_ptr<Connection> Take() {
    {
      const std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto connection = std::move(idle.back());
        idle.pop_back();
        return connection;
      }
    }
    auto connection = std::make_unique<Connection>();
    connection->multi.reset(curl_multi_init());
    connection->easy.reset(curl_easy_init());
    if (!connection->multi || !connection->easy) return nullptr;
    return connection;
  }

  // Bounds only what is kept, not how many transfers run at once. With 8 idle, a ninth is
  // destroyed with the parameter, after the lock is released.
  void Give(std::unique_ptr<Connection> connection) {
    const std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(connection));
  }

  Result<Response> Perform(const Context& ctx, const Request& request, const BodyWriter* writer);
};

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) {
  InitializeCurl();
  // Set once here and only read afterwards, which is why Perform reads the options without the
  // mutex.
  shared_->options = std::move(options);
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  return shared_->Perform(ctx, request, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& request,
                                const BodyWriter& writer) const {
  return shared_->Perform(ctx, request, &writer);
}

Result<Response> Client::Download(const Context& ctx, const Request& request,
                                  const std::string& path) const {
  // In the same folder as `path`, so that the rename stays within one file system and replaces the
  // target in one step. mkstemp writes the final name over the X's and creates the file for its
  // owner only.
  std::string partial = path + ".partial-XXXXXX";
  UniqueFd file(::mkstemp(partial.data()));
  if (!file) return Fail(Error::FromErrno("create " + partial, errno));
  ::fcntl(file.get(), F_SETFD, FD_CLOEXEC);
  Defer remove_partial([&] { ::unlink(partial.c_str()); });

  const BodyWriter write_file = [&](ByteView piece) { return WriteAll(file.get(), piece); };
  TRY_ASSIGN(Response response, shared_->Perform(ctx, request, &write_file));
  if (response.status < 200 || response.status >= 300) {
    // Formatted before the response is moved into the error, which would leave nothing to read.
    const std::string text =
        fmt::format("{} {}: status {}", request.method, RedactUrl(request.url), response.status);
    // The detail and the kind end up in two causes of one error, so both As<Response>() and
    // Is(kErrStatus) match.
    return Fail(Error::WithDetail(text, std::move(response)).CausedBy(kErrStatus));
  }
  // The content must be on disk before the name points to it, or a crash could leave `path` with a
  // partial file.
  if (::fsync(file.get()) != 0) return Fail(Error::FromErrno("sync " + partial, errno));
  file.Close();
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename to " + path, errno));
  }
  remove_partial.Dismiss();
  return response;
}

// Blocks until the exchange is over. The order of the locals matters: curl holds pointers to
// several of them, and they are destroyed in reverse.
Result<Response> Client::Shared::Perform(const Context& ctx, const Request& request,
                                         const BodyWriter* writer) {
  // Prefix of the error texts below, already without the URL's secret parts.
  const std::string what = fmt::format("{} {}", request.method, RedactUrl(request.url));
  TRY_PREFIX(ctx.Check(), "{}", what);
  if (!IsToken(request.method)) return Fail(kErrInvalidRequest, "{}: bad method", what);

  HeaderList headers;
  for (const Header& header : options.default_headers)
    TRY_PREFIX(AppendHeader(headers, header), "{}", what);
  for (const Header& header : request.headers)
    TRY_PREFIX(AppendHeader(headers, header), "{}", what);
  // "Expect:" removes the header, or curl would wait a second for "100 Continue" before a body.
  (void)AppendLine(headers, "Expect:");

  std::unique_ptr<Connection> connection = Take();
  if (!connection) return Fail(kErrTransfer, "{}: cannot create a curl handle", what);
  CURL* const easy = connection->easy.get();
  CURLM* const multi = connection->multi.get();
  // Resetting keeps the connections and caches, and drops the pointers into this call's frame.
  curl_easy_reset(easy);
  // Runs on every return from here on, failures included. It is declared after `headers` and
  // `connection`, so the handle is reset before the list is freed and before another thread can
  // take it.
  const Defer give_back([&] {
    curl_easy_reset(easy);
    Give(std::move(connection));
  });

  Transfer transfer{.ctx = ctx, .request = request, .writer = writer, .easy = easy};
  // Starts empty so that a failure without a message of curl's own can be recognized below.
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  // Keeps curl from using signals for time-outs, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, CeilMillis(options.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Curl stores only the pointer, so `headers` has to outlive the transfer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (options.proxy_for) {
    const std::string proxy = options.proxy_for(request.url);  // curl keeps its own copy
    // An empty string turns proxies off, the environment's included. Setting nothing at all leaves
    // curl to read the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  } else if (options.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());
  }
  const std::string ca_file = options.ca_file.empty() ? GetEnv("SSL_CERT_FILE") : options.ca_file;
  const std::string ca_folder = GetEnv("SSL_CERT_DIR");
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_folder.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_folder.c_str());

  // The tighter of the request's time-out and the context's deadline.
  std::optional<Duration> bound;
  if (request.timeout > Duration::zero()) bound = request.timeout;
  const std::optional<Duration> remaining = ctx.Remaining();
  // Remembers whose limit applies, to pick the error later. A time-out of 4 s with 3 s remaining
  // gives 3 s and true; with 10 s remaining it gives 4 s and false. A tie goes to the context.
  const bool context_bounds = remaining && (!bound || *remaining <= *bound);
  if (context_bounds) bound = remaining;
  if (bound) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, CeilMillis(*bound));

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Curl calls the progress function only when this is off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.method != "POST") {
      // Replaces just the verb; the body is still sent the way a POST sends it.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body_reader) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnUpload);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      // -1 tells curl that the length is unknown.
      const curl_off_t size =
          request.body_size ? static_cast<curl_off_t>(*request.body_size) : curl_off_t{-1};
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      // With an explicit size the body may contain NUL bytes, and an empty one is sent as length
      // 0. Curl does not copy the data, so `request` must stay unchanged until the end.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode result = CURLE_OK;
  {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return Fail(kErrTransfer, "{}: cannot start the transfer", what);
    }
    const Defer detach([&] { curl_multi_remove_handle(multi, easy); });
    // Ends a poll early when the context is cancelled. It is destroyed before `detach` and
    // `give_back`, and its destructor waits for a callback still running, so no late wake-up
    // touches a handle that is back in the pool.
    const std::stop_callback wake(ctx.stop_token(), [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        return Fail(kErrTransfer, "{}: {}", what, curl_multi_strerror(code));
      }
      // The multi handle has just one transfer, so none running means that ours is over and its
      // message is the one to read.
      if (running == 0) {
        int left = 0;
        const CURLMsg* const message = curl_multi_info_read(multi, &left);
        result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                    : CURLE_RECV_ERROR;
        break;
      }
      // Looked at before each sleep, so a context that ended during the last step does not cost
      // another wait.
      if (ctx.Done()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, kLongestPollMillis, nullptr);
          code != CURLM_OK) {
        return Fail(kErrTransfer, "{}: {}", what, curl_multi_strerror(code));
      }
    }
  }

  if (result != CURLE_OK) {
    // The context comes first, because its end shows up as a mere callback abort. A callback's own
    // error comes next, since curl would report only a failed write or an abort.
    TRY_PREFIX(ctx.Check(), "{}", what);
    if (transfer.failure) return Fail(transfer.failure->Wrap(what));
    const std::string detail = *error_text != '\0' ? error_text : curl_easy_strerror(result);
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        // Curl's clock can run out just before the context counts as done, in which case the check
        // above passed.
        if (context_bounds) return Fail(Error(kErrDeadlineExceeded).Wrap(what));
        return Fail(kErrTimeout, "{}: {}", what, detail);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Fail(kErrInvalidRequest, "{}: {}", what, detail);
      case CURLE_PARTIAL_FILE:
        // The outer error is of kind kErrTransfer and its added cause of kErrBodyCut, so Is
        // matches both.
        return Fail(
            Error(kErrTransfer, fmt::format("{}: {}", what, detail)).CausedBy(Error(kErrBodyCut)));
      default:
        return Fail(kErrTransfer, "{}: {}", what, detail);
    }
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* effective_url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url);
  transfer.response.status = static_cast<int>(status);
  // The string belongs to the easy handle, so it is copied before `give_back` resets that handle.
  transfer.response.url = effective_url != nullptr ? effective_url : request.url;
  return std::move(transfer.response);
}

}  // namespace ostrel::http
