#pragma once

// Encrypted media on the service's media hosts: download into memory or into a file, upload, and
// deletion.
//
//   MediaClient media(connection, {.http = {.ca_file = ca}}, log);
//   TRY_ASSIGN(UploadResponse uploaded, media.Upload(ctx, photo, MediaType::kImage));
//   TRY_ASSIGN(Bytes photo_again, media.Download(ctx, ToDownloadable(image_message)));
//
// Thread-safe: transfers may run from any number of threads at once and share only the media
// connection and the HTTP client. Only http and https are fetched, on redirects too. No error text
// or log line holds a URL's query, which carries the upload token.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/connection/media_conn.h"
#include "tamsel/media/errors.h"
#include "tamsel/media/media_type.h"
#include "tamsel/socket/websocket.h"
#include "tamsel/types/service.h"

namespace WAWebProtobufsE2E {
class Message;
}
namespace WAMediaTransport {
class WAMediaTransport_Integral;
}

namespace ostrel::tamsel {

namespace internal {
class MediaSink;
}

// What media transfers need of the connection: its media hosts and upload token.
class MediaConnection {
 public:
  virtual ~MediaConnection() = default;
  // The cached answer, fetched anew once it has expired.
  virtual Result<MediaConn> RefreshMediaConn(const Context& ctx) = 0;
};

// The media connection of a client, with a cache of its own.
class ClientMediaConnection final : public MediaConnection {
 public:
  explicit ClientMediaConnection(Client& client) : connections_(client) {}
  Result<MediaConn> RefreshMediaConn(const Context& ctx) override {
    return connections_.Refresh(ctx, false);
  }

 private:
  friend class DangerousInternalClient;
  MediaConnections connections_;
};

struct MediaSettings {
  // Sent as "Origin", and with a "/" as "Referer", on every request.
  std::string origin{kServiceOrigin};
  // Set in Messenger mode: the "User-Agent" of downloads. Uploads then take the last host and
  // the Messenger paths. A media client that follows a Client takes the client's Messenger
  // configuration instead, as it is at each request.
  std::optional<std::string> messenger_user_agent;
  // Proxy and trusted certificates of the media requests.
  http::ClientOptions http;
  // Whether a download also checks the plaintext's length and hash.
  bool return_download_warnings = true;
  // The most that a download into memory accepts; a file takes any size.
  std::size_t max_memory_download = std::size_t{1} << 30;
  // Attempts on one URL before the next host is tried.
  int attempts_per_host = 5;
  // For "Retry-After" dates.
  const Clock* clock = &SystemClock();
  // Waits between attempts; unset, the context's Sleep. Tests replace it.
  std::function<Result<void>(const Context&, Duration)> wait;
};

// The result of an upload: where the blob now lies, and what the message that names it needs.
struct UploadResponse {
  std::string url;
  std::string direct_path;
  std::string handle;
  std::string object_id;

  Bytes media_key;        // absent for newsletter uploads
  Bytes file_enc_sha256;  // absent for newsletter uploads
  Bytes file_sha256;
  std::uint64_t file_length = 0;
};

// Fills the buffer with the next piece of a stream and returns its size; 0 ends the stream.
using MediaReader = http::BodyReader;

class MediaClient {
 public:
  MediaClient(MediaConnection& connection, MediaSettings settings, Logger log);
  // With the client's origin, and its media proxy, trusted certificates, connect time-out and
  // Messenger mode as they are at each request; `settings` gives the rest. `client` must outlive
  // this object.
  MediaClient(MediaConnection& connection, const Client& client, MediaSettings settings = {});

  // Downloads into memory give the plaintext. A plaintext whose length or hash differs from the
  // message's fails with kErrFileLengthMismatch or kErrInvalidMediaSHA256 and still comes with
  // the error, as its MismatchedMedia detail.

  // The first image, video, audio, document or sticker of the message.
  Result<Bytes> DownloadAny(const Context& ctx, const WAWebProtobufsE2E::Message* message);
  Result<Bytes> Download(const Context& ctx, const DownloadableMessage& message);
  // The thumbnail of a link preview (an ExtendedTextMessage).
  Result<Bytes> DownloadThumbnail(const Context& ctx, const google::protobuf::Message& message);
  Result<Bytes> DownloadFB(const Context& ctx,
                           const WAMediaTransport::WAMediaTransport_Integral* integral,
                           MediaType type);
  // From the media hosts, in turn. `message.direct_path` must begin with "/"; an empty
  // `mms_type` is the media type's own.
  Result<Bytes> DownloadMediaWithPath(const Context& ctx, const DownloadableMessage& message,
                                      std::string_view mms_type = {});

  // The same into the file `fd`, which the caller opened for reading and writing and still owns:
  // it is emptied first, and on success holds the plaintext. Its offset is left alone.
  Result<void> DownloadToFile(const Context& ctx, const DownloadableMessage& message, int fd);
  Result<void> DownloadFBToFile(const Context& ctx,
                                const WAMediaTransport::WAMediaTransport_Integral* integral,
                                MediaType type, int fd);
  Result<void> DownloadMediaWithPathToFile(const Context& ctx, const DownloadableMessage& message,
                                           std::string_view mms_type, int fd);

  // Encrypts under a fresh media key and uploads.
  Result<UploadResponse> Upload(const Context& ctx, ByteView plaintext, MediaType type);
  // As Upload, for content too large for memory: the blob goes through `temporary_fd` when it is
  // given (and stays open), else through a temporary file of its own that is always deleted.
  Result<UploadResponse> UploadReader(const Context& ctx, const MediaReader& plaintext,
                                      MediaType type, int temporary_fd = -1);
  // Newsletter media is not encrypted: the data goes up as it is.
  Result<UploadResponse> UploadNewsletter(const Context& ctx, ByteView data, MediaType type);
  // Reads the file `fd` from its start twice: to hash it, then to upload it.
  Result<UploadResponse> UploadNewsletterReader(const Context& ctx, int fd, MediaType type);

  // Deletes an uploaded blob. An empty `enc_handle` is left out.
  Result<void> DeleteMedia(const Context& ctx, MediaType type, std::string_view direct_path,
                           ByteView file_enc_sha256, std::string_view enc_handle);

 private:
  friend class DangerousInternalClient;
  using Sink = internal::MediaSink;

  Result<void> DownloadInto(const Context& ctx, const DownloadableMessage& message, Sink& sink);
  Result<void> DownloadWithPathInto(const Context& ctx, const DownloadableMessage& message,
                                    std::string_view mms_type, Sink& sink);
  Result<void> DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                  const DownloadableMessage& message, Sink& sink);
  // What one download attempt found: the MAC that ended the blob, if it was encrypted, and
  // the MAC of IV and content, computed on the fly.
  struct Fetched {
    std::optional<ByteArray<kMediaHmacLength>> mac;
    ByteArray<32> content_mac{};
  };
  Result<Fetched> DownloadWithRetries(const Context& ctx, const std::string& url,
                                      const std::optional<std::string>& checksum,
                                      const MediaKeys& keys, Sink& sink);
  // One attempt. Without a checksum the body is taken as it is; with one it is an encrypted blob
  // whose MAC is cut off into the result.
  Result<Fetched> DownloadOnce(const Context& ctx, const std::string& url,
                               const std::optional<std::string>& checksum, const MediaKeys& keys,
                               Sink& sink);
  // One GET with the download headers, the body appended to `sink` and shown to `observe` as it
  // arrives. A status other than 200 fails as a DownloadHTTPError.
  Result<void> DoMediaDownloadRequest(const Context& ctx, const std::string& url, Sink& sink,
                                      const std::function<void(ByteView)>& observe);
  Duration RetryDelay(const Error& error, int attempt) const;

  Result<void> RawUpload(const Context& ctx, const MediaReader& body, std::uint64_t size,
                         ByteView file_hash, MediaType type, bool newsletter,
                         UploadResponse& response);

  http::Headers RequestHeaders(bool download) const;
  // The Messenger user agent, when the requests are in Messenger mode.
  std::optional<std::string> MessengerUserAgent() const;
  Result<MediaConn> Endpoints(const Context& ctx);

  // The HTTP client of the next request: made anew when the client followed dials otherwise
  // (a proxy, transport or trusted certificates set since); requests under way finish as they
  // began.
  http::Client Http() const;

  MediaConnection& connection_;
  const MediaSettings settings_;
  const Logger log_;
  const Client* const follows_ = nullptr;  // whose media dial settings the requests use
  mutable std::mutex http_mutex_;
  mutable http::Client http_;                    // guarded by http_mutex_
  mutable std::optional<DialSettings> dialled_;  // guarded by http_mutex_; what http_ dials with
};

// Whether a failed download attempt is worth another on the same URL: network failures and the
// statuses 429, 502, 503 and 504, never the end of the context.
bool ShouldRetryMediaDownload(const Error& error);

// The wait that a "Retry-After" value asks for: whole seconds, saturating, or an HTTP date (none
// when it has passed). Nothing when the value is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now);

}  // namespace ostrel::tamsel
