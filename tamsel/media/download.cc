/*
 * Fetches encrypted media over HTTPS, checks it and decrypts it into a memory or file sink. A full
 * URL is fetched directly, a direct path from one host of the media connection after another; both
 * go through DownloadAndDecrypt, which retries single requests on the same host. Hash and MAC are
 * computed while the body streams in; then the MAC is cut off the sink and compared, and after
 * that the sink is decrypted in place. That order must stay, as each step expects the sink as the
 * step before left it. The causes attached to an error decide between retry, next host and giving
 * up.
 */
#include <ctime>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/text.h"
#include "tamsel/connection/client.h"
#include "tamsel/media/media.h"
#include "tamsel/media/sink.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using Mac = ByteArray<kMediaHmacLength>;

// The body that a failed request keeps, for its headers' sake; media errors do not show it.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool IsStatus(const Error& error, std::initializer_list<int> statuses) {
  const DownloadHTTPError* response = error.As<DownloadHTTPError>();
  return response != nullptr && std::ranges::find(statuses, response->status) != statuses.end();
}

// Content errors and the statuses that say the media is gone end a download at once.
bool EndsDownload(const Error& error) {
  // Another error, a status 500 for instance, sends DownloadWithPathInto on to the next host.
  return error.Is(kErrFileLengthMismatch) || error.Is(kErrInvalidMediaSHA256) ||
         error.Is(kErrMediaDownloadFailedWith403) || error.Is(kErrMediaDownloadFailedWith404) ||
         error.Is(kErrMediaDownloadFailedWith410) || error.Is(kErrCanceled) ||
         error.Is(kErrDeadlineExceeded);
}

// Decrypts in place and cuts off the padding, whose length its last byte gives. Returns the
// SHA-256 of the plaintext, taken on the way.
Result<ByteArray<32>> DecryptMedia(internal::MediaSink& sink, const MediaKeys& keys) {
  // The MAC must have been cut off by now: a 26-byte blob is 16 bytes of ciphertext and 10 of MAC,
  // and uncut it would fail the check below.
  const std::uint64_t size = sink.Size();
  if (size == 0 || size % 16 != 0) {
    return Fail("ciphertext isn't a multiple of block size: {} / {}", size, 16);
  }
  TRY_ASSIGN(Aes256CbcBlocks cipher,
             Aes256CbcBlocks::New(keys.cipher_key, keys.iv, Aes256CbcBlocks::Direction::kDecrypt));
  Sha256Stream sha;
  ByteArray<16> last_block{};  // held back from the hash until the padding is known
  bool held = false;
  // Each piece has to hold whole blocks. Its last block stays out of the hash for now, since it
  // may be the final one with the padding. An empty piece returns early, or size() - 16 would wrap
  // around.
  TRY(sink.Change([&](std::span<std::uint8_t> piece) -> Result<void> {
    TRY(cipher.Process(piece));
    if (piece.empty()) return {};
    // More data has come, so the block held back was not the last and belongs in the hash in full,
    // before this piece.
    if (held) sha.Update(last_block);
    sha.Update(piece.first(piece.size() - 16));
    std::copy_n(piece.end() - 16, 16, last_block.begin());
    held = true;
    return {};
  }));
  const std::uint8_t pad = last_block.back();
  // The padding is 1 to 16 bytes; a larger value would make 16 - pad below wrap around. A 7-byte
  // plaintext has pad 9: 16 - 9 = 7 bytes are hashed, and the sink is cut to 7.
  if (pad == 0 || pad > 16) return Fail("padding is greater then the length: {} / {}", pad, size);
  sha.Update(ByteView(last_block).first(16 - pad));
  TRY(sink.Truncate(size - pad));
  return sha.Finish();
}

// "https://host/path?...&hash=...&mms-type=...&__wa-mms=": the direct path already holds a query.
std::string DownloadUrl(std::string_view host, std::string_view direct_path,
                        std::optional<std::string_view> enc_sha256, std::string_view mms_type) {
  // The URL form of Base64 avoids '+' and '/', which have meanings of their own in a URL. Without
  // a checksum, hash stays empty.
  return fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=", host, direct_path,
                     Base64(enc_sha256.value_or(""), Base64Form::kUrl), mms_type);
}

}  // namespace

Error MakeDownloadHTTPError(DownloadHTTPError response) {
  // Read first, as response is moved into the error's detail below.
  const int status = response.status;
  // The detail keeps status and headers for IsStatus and RetryDelay. The general cause is set for
  // each status; 403, 404 and 410 add one of their own, by which EndsDownload stops.
  Error error = Error::WithDetail(fmt::format("download failed with status code {}", status),
                                  std::move(response))
                    .CausedBy(kErrMediaDownloadFailed);
  switch (status) {
    case 403:
      return error.CausedBy(kErrMediaDownloadFailedWith403);
    case 404:
      return error.CausedBy(kErrMediaDownloadFailedWith404);
    case 410:
      return error.CausedBy(kErrMediaDownloadFailedWith410);
    default:
      return error;
  }
}

bool ShouldRetryMediaDownload(const Error& error) {
  // Checked first, so a transfer error that was itself caused by a cancellation is not tried
  // again.
  if (error.Is(kErrCanceled) || error.Is(kErrDeadlineExceeded)) return false;
  if (error.Is(http::kErrTransfer) || error.Is(http::kErrTimeout)) return true;
  if (error.text().starts_with("stream error:")) return true;
  // Status 500 is not in the list: this host gets no further attempt, and the next one is tried if
  // there is one.
  return IsStatus(error, {429, 502, 503, 504});
}

std::optional<Duration> ParseRetryAfter(std::string_view value, Time now) {
  value = Trim(value);
  // Digits alone count as seconds, so "-5" and "1.5" fall through and are refused by the length
  // check.
  if (!value.empty() && std::ranges::all_of(value, IsDigit)) {
    // Beyond what 64 bits hold is as long as can be waited.
    const auto seconds = ParseInt<std::int64_t>(value);
    return SaturatedSeconds(seconds.value_or(std::numeric_limits<std::int64_t>::max()));
  }
  // The fixed-length date form of HTTP: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (value.size() != 29 || !value.ends_with(" GMT")) return std::nullopt;
  const std::string text(value);
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm() reads the fields as UTC, where mktime() would apply the local time zone.
  const Time date = Time::FromUnix(static_cast<std::int64_t>(::timegm(&parts)));
  // A date already past means no wait, not a negative one.
  return date > now ? date - now : Duration::zero();
}

// http_ is built from the member settings_, since the parameter has been moved from; this works as
// long as settings_ is declared before http_.
MediaClient::MediaClient(MediaConnection& connection, MediaSettings settings, Logger log)
    : connection_(connection),
      settings_(std::move(settings)),
      log_(std::move(log)),
      http_(settings_.http) {}

namespace {

MediaSettings WithClientSettings(const Client& client, MediaSettings settings) {
  settings.origin = client.service.origin;
  return settings;
}

}  // namespace

// Keeps a pointer to the client and asks it again at later requests, so the client must outlive
// this object.
MediaClient::MediaClient(MediaConnection& connection, const Client& client, MediaSettings settings)
    : connection_(connection),
      settings_(WithClientSettings(client, std::move(settings))),
      log_(client.Log()),
      follows_(&client),
      http_(settings_.http) {}

// Returns a copy made under the lock, so a request goes on with its own client while another
// thread replaces http_. When a Client is followed, http_ is rebuilt if the dial settings differ
// from those of the last build and reused otherwise.
http::Client MediaClient::Http() const {
  if (follows_ == nullptr) {
    const std::lock_guard lock(http_mutex_);
    return http_;
  }
  // Asked before the lock is taken, so http_mutex_ is not held during a call into the client.
  const DialSettings dial = follows_->MediaDialSettings();
  const std::lock_guard lock(http_mutex_);
  if (!dialled_ || dial != *dialled_) {
    // Starts from the original settings each time, so a proxy set by an earlier build does not
    // linger.
    http::ClientOptions options = settings_.http;
    options.proxy = dial.proxy;  // empty: direct, as the client's other connections
    // Either the pointer or the function behind it may be empty. The wrapper holds its own copy of
    // the pointer, as dial ends with this call.
    if (dial.proxy_for && *dial.proxy_for) {
      options.proxy_for = [proxy_for = dial.proxy_for](std::string_view url) {
        return (*proxy_for)(url);
      };
    }
    options.ca_file = dial.ca_file;
    options.connect_timeout = dial.connect_timeout;
    http_ = http::Client(std::move(options));
    dialled_ = dial;
  }
  return http_;
}

http::Headers MediaClient::RequestHeaders(bool download) const {
  http::Headers headers{{"Origin", settings_.origin}, {"Referer", settings_.origin + "/"}};
  if (download) {
    if (std::optional<std::string> agent = MessengerUserAgent()) {
      headers.push_back({"User-Agent", *std::move(agent)});
    }
  }
  return headers;
}

std::optional<std::string> MediaClient::MessengerUserAgent() const {
  // A followed client decides alone: without a messenger_config there is no agent, even if
  // settings_ names one.
  if (follows_ == nullptr) return settings_.messenger_user_agent;
  if (follows_->messenger_config) return follows_->messenger_config->user_agent;
  return std::nullopt;
}

Result<MediaConn> MediaClient::Endpoints(const Context& ctx) {
  TRY_ASSIGN_PREFIX(MediaConn endpoints, connection_.RefreshMediaConn(ctx),
                    "failed to refresh media connections");
  if (endpoints.hosts.empty()) return Fail(kErrNoMediaHosts);
  return endpoints;
}

Result<Bytes> MediaClient::DownloadAny(const Context& ctx,
                                       const WAWebProtobufsE2E::Message* message) {
  // A null message ends in the same error as one without media. With several kinds present, the
  // first in this order is taken.
  if (message != nullptr) {
    if (message->has_imagemessage()) return Download(ctx, ToDownloadable(message->imagemessage()));
    if (message->has_videomessage()) return Download(ctx, ToDownloadable(message->videomessage()));
    if (message->has_audiomessage()) return Download(ctx, ToDownloadable(message->audiomessage()));
    if (message->has_documentmessage()) {
      return Download(ctx, ToDownloadable(message->documentmessage()));
    }
    if (message->has_stickermessage()) {
      return Download(ctx, ToDownloadable(message->stickermessage()));
    }
  }
  return Fail(kErrNothingDownloadableFound);
}

namespace {

// The plaintext of a finished download into memory; a length or hash mismatch keeps it with the
// error.
Result<Bytes> Deliver(Result<void> downloaded, internal::MemorySink& sink) {
  if (downloaded) return std::move(sink.data());
  const Error& error = downloaded.error();
  // Both errors arise after decryption, so the sink holds plaintext that can be handed over. The
  // original error stays as the cause, so Is() still finds it. After other failures the data is
  // dropped.
  if (error.Is(kErrFileLengthMismatch) || error.Is(kErrInvalidMediaSHA256)) {
    return Fail(
        Error::WithDetail(error.text(), MismatchedMedia{std::move(sink.data())}).CausedBy(error));
  }
  return Fail(error);
}

}  // namespace

Result<Bytes> MediaClient::Download(const Context& ctx, const DownloadableMessage& message) {
  internal::MemorySink sink(settings_.max_memory_download);
  return Deliver(DownloadInto(ctx, message, sink), sink);
}

Result<void> MediaClient::DownloadToFile(const Context& ctx, const DownloadableMessage& message,
                                         int fd) {
  internal::FileSink sink(fd);
  return DownloadInto(ctx, message, sink);
}

Result<Bytes> MediaClient::DownloadThumbnail(const Context& ctx,
                                             const google::protobuf::Message& message) {
  // By the full type: another schema package has a message of the same short name, which is no
  // link preview and has none of its fields.
  const std::string& name = message.GetDescriptor()->name();
  if (message.GetDescriptor() != WAWebProtobufsE2E::ExtendedTextMessage::descriptor()) {
    return Fail(Error(kErrUnknownMediaType, fmt::format("unknown media type '{}'", name)));
  }
  const auto& text = static_cast<const WAWebProtobufsE2E::ExtendedTextMessage&>(message);
  if (text.thumbnaildirectpath().empty()) return Fail(kErrNoURLPresent);
  return DownloadMediaWithPath(ctx, {.media_type = MediaType::kLinkThumbnail,
                                     .type_name = name,
                                     .direct_path = text.thumbnaildirectpath(),
                                     .media_key = text.mediakey(),
                                     .file_enc_sha256 = text.thumbnailencsha256(),
                                     .file_sha256 = text.thumbnailsha256()});
}

namespace {

DownloadableMessage FromIntegral(const WAMediaTransport::WAMediaTransport_Integral* integral,
                                 MediaType type) {
  DownloadableMessage message{.media_type = type, .type_name = "WAMediaTransport.Integral"};
  // Null leaves direct_path empty, which DownloadWithPathInto then refuses because it does not
  // start with a slash.
  if (integral != nullptr) {
    message.direct_path = integral->directpath();
    message.media_key = integral->mediakey();
    message.file_enc_sha256 = integral->fileencsha256();
    message.file_sha256 = integral->filesha256();
  }
  return message;
}

}  // namespace

Result<Bytes> MediaClient::DownloadFB(const Context& ctx,
                                      const WAMediaTransport::WAMediaTransport_Integral* integral,
                                      MediaType type) {
  return DownloadMediaWithPath(ctx, FromIntegral(integral, type));
}

Result<void> MediaClient::DownloadFBToFile(
    const Context& ctx, const WAMediaTransport::WAMediaTransport_Integral* integral, MediaType type,
    int fd) {
  return DownloadMediaWithPathToFile(ctx, FromIntegral(integral, type), {}, fd);
}

Result<Bytes> MediaClient::DownloadMediaWithPath(const Context& ctx,
                                                 const DownloadableMessage& message,
                                                 std::string_view mms_type) {
  // mms_type changes the URL alone; the keys are still derived from media_type. An empty one is
  // replaced by the name that belongs to media_type.
  internal::MemorySink sink(settings_.max_memory_download);
  return Deliver(DownloadWithPathInto(ctx, message, mms_type, sink), sink);
}

Result<void> MediaClient::DownloadMediaWithPathToFile(const Context& ctx,
                                                      const DownloadableMessage& message,
                                                      std::string_view mms_type, int fd) {
  internal::FileSink sink(fd);
  return DownloadWithPathInto(ctx, message, mms_type, sink);
}

Result<void> MediaClient::DownloadInto(const Context& ctx, const DownloadableMessage& message,
                                       Sink& sink) {
  // DownloadAndDecrypt reads media_type without a check, so a missing one has to be caught here.
  if (!message.media_type) {
    return Fail(
        Error(kErrUnknownMediaType, fmt::format("unknown media type {}", message.type_name)));
  }
  const bool legacy = message.url.starts_with(kLegacyMediaUrlPrefix);
  // A full URL is tried alone: no media connection is asked for, and direct_path is not used if it
  // fails. A legacy URL is passed over in favour of direct_path, and without one the call fails.
  if (!message.url.empty() && !legacy) return DownloadAndDecrypt(ctx, message.url, message, sink);
  if (!message.direct_path.empty()) return DownloadWithPathInto(ctx, message, {}, sink);
  if (legacy)
    log_.Warnf("No direct path present in message with legacy URL {}",
               http::RedactUrl(message.url));
  return Fail(kErrNoURLPresent);
}

Result<void> MediaClient::DownloadWithPathInto(const Context& ctx,
                                               const DownloadableMessage& message,
                                               std::string_view mms_type, Sink& sink) {
  // A path that does not start the URL's path could name another host: "@other.host/x".
  if (!message.direct_path.starts_with('/')) {
    return Fail("media download path does not start with slash: {}", message.direct_path);
  }
  if (!message.media_type) {
    return Fail(
        Error(kErrUnknownMediaType, fmt::format("unknown media type {}", message.type_name)));
  }
  TRY_ASSIGN(const MediaConn endpoints, Endpoints(ctx));
  if (mms_type.empty()) mms_type = MmsType(*message.media_type);
  for (std::size_t i = 0; i < endpoints.hosts.size(); ++i) {
    const std::string url = DownloadUrl(endpoints.hosts[i].hostname, message.direct_path,
                                        message.file_enc_sha256, mms_type);
    auto downloaded = DownloadAndDecrypt(ctx, url, message, sink);
    if (downloaded || EndsDownload(downloaded.error())) return downloaded;
    if (i + 1 == endpoints.hosts.size()) {
      return Fail(downloaded.error().Wrap("failed to download media from last host"));
    }
    log_.Warnf("Failed to download media: {}, trying with next host...", downloaded.error());
  }
  return {};  // not reached: there is at least one host
}

Result<void> MediaClient::DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                             const DownloadableMessage& message, Sink& sink) {
  const MediaKeys keys = GetMediaKeys(message.media_key, *message.media_type);
  TRY_ASSIGN(const Fetched fetched,
             DownloadWithRetries(ctx, url, message.file_enc_sha256, keys, sink));
  // Fetched has no MAC exactly when the checksum was absent, so a checksum that is present but
  // empty does not count as plain content and goes on to the MAC check.
  if (message.media_key.empty() && message.file_enc_sha256.value_or("").empty() && !fetched.mac) {
    return {};  // plain content, as newsletters have
  }
  // A MAC of another length than 10, or none, never matches.
  if (!fetched.mac ||
      !ConstantTimeEqual(ByteView(fetched.content_mac).first(kMediaHmacLength), *fetched.mac)) {
    return Fail(kErrInvalidMediaHMAC);
  }
  // Comes after the MAC check, so ciphertext with a wrong MAC is not decrypted. From here on
  // sink.Size() is the length of the plaintext.
  TRY_ASSIGN_PREFIX(const ByteArray<32> plaintext_sha256, DecryptMedia(sink, keys),
                    "failed to decrypt file");
  if (!settings_.return_download_warnings) return {};
  const std::int64_t expected = message.Size();
  // A negative size skips the comparison. It has to be excluded before the cast, which would turn
  // -1 into a huge number.
  if (expected >= 0 && static_cast<std::uint64_t>(expected) != sink.Size()) {
    return Fail(Error(kErrFileLengthMismatch,
                      fmt::format("{}: expected {}, got {}", kErrFileLengthMismatch.text(),
                                  expected, sink.Size())));
  }
  // A hash of another length, an empty one included, is not compared.
  if (message.file_sha256.size() == 32 &&
      !ConstantTimeEqual(plaintext_sha256, message.file_sha256)) {
    return Fail(kErrInvalidMediaSHA256);
  }
  return {};
}

Result<MediaClient::Fetched> MediaClient::DownloadWithRetries(
    const Context& ctx, const std::string& url, const std::optional<std::string>& checksum,
    const MediaKeys& keys, Sink& sink) {
  // A setting of 0 or less still gives one attempt.
  const int attempts = std::max(1, settings_.attempts_per_host);
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts from an empty sink, so nothing of an earlier answer stays behind.
    TRY(sink.Reset());
    auto downloaded = DownloadOnce(ctx, url, checksum, keys, sink);
    if (downloaded || !ShouldRetryMediaDownload(downloaded.error())) return downloaded;
    const Duration delay = RetryDelay(downloaded.error(), attempt);
    log_.Warnf("Failed to download media due to network error: {}, retrying in {}...",
               downloaded.error(), FormatDuration(delay));
    // settings_.wait, if set, replaces the sleep. If the wait fails, for instance by cancellation,
    // its error is returned in place of the download's.
    TRY(settings_.wait ? settings_.wait(ctx, delay) : ctx.Sleep(delay));
    if (attempt == attempts) return downloaded;
  }
}

Duration MediaClient::RetryDelay(const Error& error, int attempt) const {
  if (const DownloadHTTPError* response = error.As<DownloadHTTPError>()) {
    if (const std::string* value = http::FindHeader(response->headers, "Retry-After")) {
      // An unreadable value falls back to the delay below: 1 second after the first attempt, 2
      // after the second.
      if (const auto delay = ParseRetryAfter(*value, settings_.clock->Now())) return *delay;
    }
  }
  return std::chrono::seconds(attempt);
}

Result<void> MediaClient::DoMediaDownloadRequest(const Context& ctx, const std::string& url,
                                                 Sink& sink,
                                                 const std::function<void(ByteView)>& observe) {
  http::Request request{
      .url = url,
      .headers = RequestHeaders(true),
      .on_stream_start = [&](const http::Response& head) -> Result<void> {
        // A missing, unreadable or zero length means that nothing is reserved; if Reserve fails,
        // its error is passed on.
        const std::string* length = head.Header("Content-Length");
        const auto size = length != nullptr ? ParseInt<std::uint64_t>(*length) : std::nullopt;
        if (size && *size > 0) TRY(sink.Reserve(*size));
        return {};
      },
      .max_body_bytes = kMaxErrorBody,
  };
  TRY_ASSIGN(http::Response response,
             Http().Stream(ctx, request, [&](ByteView piece) -> Result<void> {
               if (observe) observe(piece);
               return sink.Append(piece);
             }));
  // Only 200 counts: a partial answer (206) or an empty one (204) is an error too.
  if (response.status != 200) {
    return Fail(MakeDownloadHTTPError({response.status, std::move(response.headers)}));
  }
  return {};
}

Result<MediaClient::Fetched> MediaClient::DownloadOnce(const Context& ctx, const std::string& url,
                                                       const std::optional<std::string>& checksum,
                                                       const MediaKeys& keys, Sink& sink) {
  Sha256Stream sha;
  // The MAC covers IV and content, not the MAC itself: the last 10 bytes seen are held back
  // until more arrive or the blob ends.
  HmacSha256Stream hmac(keys.mac_key);
  hmac.Update(keys.iv);
  Bytes held;
  TRY(DoMediaDownloadRequest(ctx, url, sink, [&](ByteView piece) {
    // Taken over the whole blob, MAC included, since that is what the checksum covers.
    sha.Update(piece);
    if (!checksum) return;
    Append(held, piece);
    if (held.size() > kMediaHmacLength) {
      // With pieces of 20 and 6 bytes, the first passes 10 on and holds 10; the second makes 16,
      // passes 6 and holds the last 10, the MAC.
      const std::size_t ready = held.size() - kMediaHmacLength;
      hmac.Update(ByteView(held).first(ready));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(ready));
    }
  }));
  Fetched fetched;
  if (!checksum) return fetched;
  // With 10 bytes or fewer there is no content before the MAC.
  if (sink.Size() <= kMediaHmacLength) return Fail(kErrTooShortFile);
  if (checksum->size() == 32 && !ConstantTimeEqual(sha.Finish(), *checksum)) {
    return Fail(kErrInvalidMediaEncSHA256);
  }
  Mac mac;
  // Moves the MAC out of the sink, which then holds the ciphertext alone, as DecryptMedia needs
  // it.
  TRY(sink.CutTail(mac));
  fetched.mac = mac;
  fetched.content_mac = hmac.Finish();
  return fetched;
}

}  // namespace ostrel::tamsel
