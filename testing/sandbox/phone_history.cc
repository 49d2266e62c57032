#include "testing/sandbox/phone_history.h"

#include "base/compress.h"
#include "tamsel/media/media.h"
#include "tamsel/proto/codec.h"
#include "tamsel/types/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::sandbox {
namespace {

namespace e2e = WAWebProtobufsE2E;
using tamsel::MakeNode;

constexpr std::string_view kMediaAuth = "sandbox-history-auth";

// The phone's own uploads go straight to its host.
class HostConnection final : public tamsel::MediaConnection {
 public:
  explicit HostConnection(std::string host) : host_(std::move(host)) {}
  Result<tamsel::MediaConn> RefreshMediaConn(const Context&) override {
    return tamsel::MediaConn{.Auth = std::string(kMediaAuth),
                             .AuthTTL = 600,
                             .TTL = 300,
                             .MaxBuckets = 12,
                             .FetchedAt = SystemClock().Now(),
                             .Hosts = {{.Hostname = host_}}};
  }

 private:
  const std::string host_;
};

}  // namespace

// The encrypted blobs, shared with the host's handler threads.
struct PhoneHistory::Blobs {
  mutable std::mutex mutex;
  std::map<std::string, std::string> stored;  // guarded by mutex; by path
  std::vector<std::string> deleted;           // guarded by mutex
  int downloads = 0;                          // guarded by mutex
  int uploads = 0;                            // guarded by mutex

  test::MediaReply Answer(const test::MediaRequest& request) {
    const std::lock_guard lock(mutex);
    if (request.method == "POST") {
      const std::string path = fmt::format("/hist-{}", ++uploads);
      stored[path] = request.body;
      return {.body = fmt::format(R"({{"direct_path":"{}?v=1"}})", path)};
    }
    if (request.method == "DELETE") {
      // The blob's path travels in "d_md", without its query.
      const std::size_t start = request.target.find("d_md=");
      if (start == std::string::npos) return {.status = 400};
      const std::string_view value = std::string_view(request.target).substr(start + 5);
      auto path = FromBase64(value.substr(0, value.find('&')), Base64Form::kRawUrl);
      if (!path) return {.status = 400};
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

Result<std::unique_ptr<PhoneHistory>> PhoneHistory::Start(Sandbox& sandbox, Network& network,
                                                          const test::TestAuthority& authority) {
  auto blobs = std::make_shared<Blobs>();
  TRY_ASSIGN(auto host, test::MediaHost::Start(authority, [blobs](const test::MediaRequest& r) {
               return blobs->Answer(r);
             }));
  sandbox.Handle("iq:w:m", [name = host->host()](Session& session, const Node& node) {
    session.Send(IQResult(node, std::vector<Node>{MakeNode(
                                    "media_conn",
                                    {{"auth", std::string(kMediaAuth)},
                                     {"ttl", std::int64_t{300}},
                                     {"auth_ttl", std::int64_t{600}},
                                     {"max_buckets", std::int64_t{12}}},
                                    std::vector<Node>{MakeNode("host", {{"hostname", name}})})}));
  });
  return std::unique_ptr<PhoneHistory>(
      new PhoneHistory(network, authority, std::move(blobs), std::move(host)));
}

PhoneHistory::PhoneHistory(Network& network, const test::TestAuthority& authority,
                           std::shared_ptr<Blobs> blobs, std::unique_ptr<test::MediaHost> host)
    : network_(network), authority_(authority), blobs_(std::move(blobs)), host_(std::move(host)) {}

PhoneHistory::~PhoneHistory() = default;

Result<PhoneHistory::Sent> PhoneHistory::Send(const Context& ctx,
                                              const WAWebProtobufsHistorySync::HistorySync& chunk,
                                              Options options) {
  TRY_ASSIGN(const std::string encoded, tamsel::Encode(chunk));
  const Bytes compressed = Deflate(encoded, Compression::kZlib);

  e2e::Message message;
  e2e::ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(e2e::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  e2e::HistorySyncNotification& notice = *protocol.mutable_historysyncnotification();
  notice.set_synctype(static_cast<e2e::HistorySyncType>(chunk.synctype()));
  notice.set_chunkorder(chunk.chunkorder());
  notice.set_progress(chunk.progress());
  Sent sent;
  if (options.inline_chunk) {
    notice.set_initialhistbootstrapinlinepayload(ToString(compressed));
  } else {
    HostConnection connection(host_->host());
    tamsel::MediaClient media(connection, {.http = {.ca_file = authority_.ca_file()}}, Logger());
    TRY_ASSIGN_PREFIX(const tamsel::UploadResponse uploaded,
                      media.Upload(ctx, compressed, tamsel::MediaType::kHistory),
                      "failed to upload the chunk");
    notice.set_directpath(uploaded.DirectPath);
    notice.set_mediakey(ToString(uploaded.MediaKey));
    notice.set_fileencsha256(ToString(uploaded.FileEncSHA256));
    notice.set_filesha256(ToString(uploaded.FileSHA256));
    notice.set_filelength(uploaded.FileLength);
    sent.direct_path = uploaded.DirectPath.substr(0, uploaded.DirectPath.find('?'));
  }
  TRY_ASSIGN(sent.message_id,
             network_.SendMessage(ctx, options.from.value_or(network_.account().User), message));
  return sent;
}

std::vector<std::string> PhoneHistory::deleted() const {
  const std::lock_guard lock(blobs_->mutex);
  return blobs_->deleted;
}

int PhoneHistory::downloads() const {
  const std::lock_guard lock(blobs_->mutex);
  return blobs_->downloads;
}

}  // namespace ostrel::sandbox
