#include "testing/sandbox/phone_history.h"

#include "base/compress.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/media/media.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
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

// The pre-keys that the device uploaded on `session`, as the service would hand them out: one
// one-time key each, the `index`-th.
Result<tamsel::PreKeyBundle> UploadedBundle(const Session& session, std::uint16_t device_id,
                                            std::size_t index) {
  const std::vector<Node> received = session.Received();
  for (auto node = received.rbegin(); node != received.rend(); ++node) {
    tamsel::AttrUtility attrs(node->Attrs);
    if (node->Tag != "iq" || attrs.OptionalString("xmlns") != "encrypt" ||
        attrs.OptionalString("type") != "set") {
      continue;
    }
    const std::vector<Node> keys = node->GetChildByTag({"list"}).GetChildrenByTag("key");
    if (index >= keys.size()) return Fail("the device uploaded only {} pre-keys", keys.size());
    const Node user = MakeNode(
        "user", {},
        std::vector<Node>{node->GetChildByTag({"registration"}), node->GetChildByTag({"identity"}),
                          keys[index], node->GetChildByTag({"skey"})});
    return tamsel::NodeToPreKeyBundle(device_id, user);
  }
  return Fail("the device uploaded no pre-keys on this connection");
}

signal::PreKeyBundle ToSignal(const tamsel::PreKeyBundle& bundle) {
  signal::PreKeyBundle converted{.registration_id = bundle.RegistrationID,
                                 .device_id = bundle.DeviceID,
                                 .pre_key_id = bundle.PreKeyID,
                                 .signed_pre_key_id = bundle.SignedPreKeyID,
                                 .signed_pre_key = signal::PublicKey(bundle.SignedPreKeyPublic),
                                 .signed_pre_key_signature = ToBytes(bundle.SignedPreKeySignature),
                                 .identity_key = signal::PublicKey(bundle.IdentityKey)};
  if (bundle.PreKeyPublic) converted.pre_key = signal::PublicKey(*bundle.PreKeyPublic);
  return converted;
}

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

// One sender's side of the Signal session with the device.
struct PhoneHistory::Sender {
  Sender(JID jid, const KeyPair& identity, std::size_t index)
      : jid(std::move(jid)),
        store(signal::KeyPair{.public_key = signal::PublicKey(identity.Pub),
                              .private_key = identity.Priv},
              static_cast<std::uint32_t>(index + 1)),
        pre_key_index(index) {}

  const JID jid;
  signal::MemoryStore store;
  const std::size_t pre_key_index;  // each sender takes another of the device's one-time keys
  bool has_session = false;
};

Result<std::unique_ptr<PhoneHistory>> PhoneHistory::Start(Sandbox& sandbox, const Phone& phone,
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
      new PhoneHistory(phone, std::move(blobs), std::move(host), authority));
}

PhoneHistory::PhoneHistory(const Phone& phone, std::shared_ptr<Blobs> blobs,
                           std::unique_ptr<test::MediaHost> host,
                           const test::TestAuthority& authority)
    : phone_(phone), authority_(authority), blobs_(std::move(blobs)), host_(std::move(host)) {}

PhoneHistory::~PhoneHistory() = default;

Result<PhoneHistory::Sender*> PhoneHistory::SenderFor(const JID& from) {
  for (const auto& sender : senders_) {
    if (sender->jid == from) return sender.get();
  }
  // The phone signs with the identity the device trusts since pairing; anyone else has a new one.
  const KeyPair identity = from == phone_.account() ? phone_.identity() : tamsel::NewKeyPair();
  senders_.push_back(std::make_unique<Sender>(from, identity, senders_.size()));
  return senders_.back().get();
}

Result<PhoneHistory::Sent> PhoneHistory::Send(const Context& ctx, Session& session,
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
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));

  const std::lock_guard lock(mutex_);
  TRY_ASSIGN(Sender* const sender, SenderFor(options.from.value_or(phone_.account())));
  const JID& device = phone_.device();
  const signal::Address address{.name = device.SignalAddressUser(), .device_id = device.Device};
  if (!sender->has_session) {
    TRY_ASSIGN(const tamsel::PreKeyBundle bundle,
               UploadedBundle(session, device.Device, sender->pre_key_index));
    TRY_PREFIX(signal::SessionBuilder(sender->store, address).Process(ctx, ToSignal(bundle)),
               "failed to start a session with the device");
    sender->has_session = true;
  }
  TRY_ASSIGN(
      const signal::CiphertextMessage ciphertext,
      signal::SessionCipher(sender->store, address).Encrypt(ctx, tamsel::PadMessage(plaintext)));

  sent.message_id = fmt::format("3EB0HIST{:04}", ++next_message_);
  const Node node = MakeNode(
      "message",
      {{"from", sender->jid},
       {"id", sent.message_id},
       {"t", std::to_string(SystemClock().Now().Unix())},
       {"type", std::string("text")},
       {"category", std::string("peer")}},
      std::vector<Node>{MakeNode(
          "enc",
          {{"v", std::string("2")},
           {"type",
            std::string(ciphertext.type == signal::MessageType::kPreKey ? "pkmsg" : "msg")}},
          ciphertext.serialized)});
  if (!session.Send(node)) return Fail("the device's connection is closed");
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
