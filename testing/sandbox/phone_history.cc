#include "testing/sandbox/phone_history.h"

#include "base/compress.h"
#include "tamsel/media/media.h"
#include "tamsel/proto/codec.h"
#include "tamsel/types/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::sandbox {
namespace e2e = WAWebProtobufsE2E;
namespace {

// The notification of a chunk, without the chunk's place yet.
e2e::Message Notification(const WAWebProtobufsHistorySync::HistorySync& chunk) {
  e2e::Message message;
  e2e::ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(e2e::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  e2e::HistorySyncNotification& notice = *protocol.mutable_historysyncnotification();
  notice.set_synctype(static_cast<e2e::HistorySyncType>(chunk.synctype()));
  notice.set_chunkorder(chunk.chunkorder());
  notice.set_progress(chunk.progress());
  return message;
}

Result<Bytes> Compressed(const WAWebProtobufsHistorySync::HistorySync& chunk) {
  TRY_ASSIGN(const std::string encoded, tamsel::Encode(chunk));
  return Deflate(encoded, Compression::kZlib);
}

}  // namespace

Result<std::unique_ptr<PhoneHistory>> PhoneHistory::Start(Sandbox& sandbox, Network& network,
                                                          const test::TestAuthority& authority) {
  TRY_ASSIGN(auto store, MediaStore::Start(sandbox, authority));
  return std::unique_ptr<PhoneHistory>(new PhoneHistory(network, std::move(store)));
}

PhoneHistory::PhoneHistory(Network& network, std::unique_ptr<MediaStore> store)
    : network_(network), store_(std::move(store)) {}

PhoneHistory::~PhoneHistory() = default;

Result<PhoneHistory::Sent> PhoneHistory::Send(const Context& ctx,
                                              const WAWebProtobufsHistorySync::HistorySync& chunk,
                                              Options options) {
  TRY_ASSIGN(const Bytes compressed, Compressed(chunk));
  e2e::Message message = Notification(chunk);
  e2e::HistorySyncNotification& notice =
      *message.mutable_protocolmessage()->mutable_historysyncnotification();
  Sent sent;
  if (options.inline_chunk) {
    notice.set_initialhistbootstrapinlinepayload(ToString(compressed));
  } else {
    TRY_ASSIGN_PREFIX(const tamsel::UploadResponse uploaded,
                      store_->Upload(ctx, compressed, tamsel::MediaType::kHistory),
                      "failed to upload the chunk");
    notice.set_directpath(uploaded.direct_path);
    notice.set_mediakey(ToString(uploaded.media_key));
    notice.set_fileencsha256(ToString(uploaded.file_enc_sha256));
    notice.set_filesha256(ToString(uploaded.file_sha256));
    notice.set_filelength(uploaded.file_length);
    sent.direct_path = uploaded.direct_path.substr(0, uploaded.direct_path.find('?'));
  }
  TRY_ASSIGN(sent.message_id,
             network_.SendMessage(ctx, options.from.value_or(network_.account().user), message));
  return sent;
}

Result<std::string> PhoneHistory::SendInline(const Context& ctx, Network& network,
                                             const WAWebProtobufsHistorySync::HistorySync& chunk) {
  TRY_ASSIGN(const Bytes compressed, Compressed(chunk));
  e2e::Message message = Notification(chunk);
  message.mutable_protocolmessage()
      ->mutable_historysyncnotification()
      ->set_initialhistbootstrapinlinepayload(ToString(compressed));
  return network.SendMessage(ctx, network.account().user, message);
}

std::vector<std::string> PhoneHistory::deleted() const { return store_->deleted(); }

int PhoneHistory::downloads() const { return store_->downloads(); }

}  // namespace ostrel::sandbox
