/*
 * Plays the sandbox's media host and keeps the encrypted blobs in memory. Start brings the host up
 * and registers the "iq:w:m" handler that names it to clients. Requests then reach Blobs::Answer
 * on the host's threads, while Upload and Download go to the same host through a short-lived
 * MediaClient over a Connection. The host's callback and the MediaStore share ownership of the
 * Blobs, whose mutex guards its contents.
 */
#include "testing/sandbox/media_store.h"

#include <map>
#include <mutex>

#include "tamsel/types/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;

constexpr std::string_view kMediaAuth = "sandbox-media-auth";

}  // namespace

// The sandbox's own devices go straight to the host.
class MediaStore::Connection final : public tamsel::MediaConnection {
 public:
  explicit Connection(std::string host) : host_(std::move(host)) {}
  Result<tamsel::MediaConn> RefreshMediaConn(const Context&) override {
    // The figures match those that the "iq:w:m" handler in Start sends, so the sandbox's devices
    // and the clients work from the same terms; change them together.
    return tamsel::MediaConn{.auth = std::string(kMediaAuth),
                             .auth_ttl = 600,
                             .ttl = 300,
                             .max_buckets = 12,
                             .fetched_at = SystemClock().Now(),
                             .hosts = {{.hostname = host_}}};
  }

 private:
  const std::string host_;
};

// The encrypted blobs, shared with the host's handler threads.
struct MediaStore::Blobs {
  mutable std::mutex mutex;
  std::map<std::string, std::string> stored;  // guarded by mutex; by path
  std::vector<std::string> deleted;           // guarded by mutex
  int downloads = 0;                          // guarded by mutex
  int uploads = 0;                            // guarded by mutex

  // Whatever is neither POST nor DELETE is taken as a download. The lock covers the whole request,
  // so a counter and the map it goes with change in one step.
  test::MediaReply Answer(const test::MediaRequest& request) {
    const std::lock_guard lock(mutex);
    if (request.method == "POST") {
      // The counter rises before it is used, so the first upload is stored as "/blob-1". The reply
      // adds "?v=1" to that path, and the download branch cuts the query off again before its
      // lookup.
      const std::string path = fmt::format("/blob-{}", ++uploads);
      stored[path] = request.body;
      return {.body =
                  fmt::format(R"({{"url":"https://{}{}?v=1","direct_path":"{}?v=1"}})",
                              request.Header("Host") ? *request.Header("Host") : "", path, path)};
    }
    if (request.method == "DELETE") {
      // The blob's path travels in "d_md", without its query.
      const std::size_t start = request.target.find("d_md=");
      if (start == std::string::npos) return {.status = 400};
      // Skips the five characters of "d_md=" and stops at the next '&'; without one, find gives
      // npos and substr takes the rest.
      const std::string_view value = std::string_view(request.target).substr(start + 5);
      auto path = FromBase64(value.substr(0, value.find('&')), Base64Form::kRawUrl);
      if (!path) return {.status = 400};
      // Only the path is recorded. The blob stays in `stored`, so a later download of it still
      // succeeds.
      deleted.push_back(ToString(*path));
      return {};
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto blob = stored.find(path);
    if (blob == stored.end()) return {.status = 404};
    ++downloads;
    return {.body = blob->second};
  }
};

Result<std::unique_ptr<MediaStore>> MediaStore::Start(Sandbox& sandbox,
                                                      const test::TestAuthority& authority) {
  // Shared, because the host's callback below keeps a reference of its own beside the
  // MediaStore's.
  auto blobs = std::make_shared<Blobs>();
  TRY_ASSIGN(auto host, test::MediaHost::Start(authority, [blobs](const test::MediaRequest& r) {
               return blobs->Answer(r);
             }));
  // The host's name is copied into the handler, which therefore needs neither the MediaStore nor
  // `host` when a query comes.
  sandbox.Handle("iq:w:m", [name = host->host()](Session& session, const Node& node) {
    session.Send(IQResult(node, std::vector<Node>{MakeNode(
                                    "media_conn",
                                    {{"auth", std::string(kMediaAuth)},
                                     {"ttl", std::int64_t{300}},
                                     {"auth_ttl", std::int64_t{600}},
                                     {"max_buckets", std::int64_t{12}}},
                                    std::vector<Node>{MakeNode("host", {{"hostname", name}})})}));
  });
  return std::unique_ptr<MediaStore>(new MediaStore(authority, std::move(blobs), std::move(host)));
}

MediaStore::MediaStore(const test::TestAuthority& authority, std::shared_ptr<Blobs> blobs,
                       std::unique_ptr<test::MediaHost> host)
    : authority_(authority), blobs_(std::move(blobs)), host_(std::move(host)) {}

MediaStore::~MediaStore() = default;

Result<tamsel::UploadResponse> MediaStore::Upload(const Context& ctx, ByteView plaintext,
                                                  tamsel::MediaType type) const {
  Connection connection(host_->host());
  tamsel::MediaClient media(connection, {.http = {.ca_file = authority_.ca_file()}}, Logger());
  return media.Upload(ctx, plaintext, type);
}

Result<Bytes> MediaStore::Download(const Context& ctx,
                                   const WAWebProtobufsE2E::Message& message) const {
  Connection connection(host_->host());
  tamsel::MediaClient media(connection, {.http = {.ca_file = authority_.ca_file()}}, Logger());
  return media.DownloadAny(ctx, &message);
}

std::vector<std::string> MediaStore::deleted() const {
  const std::lock_guard lock(blobs_->mutex);
  return blobs_->deleted;
}

int MediaStore::downloads() const {
  const std::lock_guard lock(blobs_->mutex);
  return blobs_->downloads;
}

}  // namespace ostrel::sandbox
