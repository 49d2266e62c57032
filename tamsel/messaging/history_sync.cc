#include "tamsel/messaging/history_sync.h"

#include <future>

#include "base/compress.h"
#include "tamsel/connection/errors.h"
#include "tamsel/media/media_retry.h"
#include "tamsel/messaging/history_store.h"
#include "tamsel/proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::tamsel {
namespace {

namespace hs = WAWebProtobufsHistorySync;
using Notification = WAWebProtobufsE2E::HistorySyncNotification;

std::string_view SyncTypeName(std::int32_t type) {
  if (!hs::HistorySync::HistorySyncType_IsValid(type)) return "unknown";
  return hs::HistorySync::HistorySyncType_Name(static_cast<hs::HistorySync::HistorySyncType>(type));
}

}  // namespace

Result<HistoryChunk> ParseHistoryChunk(ByteView compressed, std::size_t max_size) {
  TRY_PREFIX(CheckHeader(compressed, Compression::kZlib), "failed to prepare to decompress");
  TRY_ASSIGN_PREFIX(const Bytes inflated, Inflate(compressed, Compression::kZlib, max_size),
                    "failed to decompress");
  auto chunk = std::make_shared<hs::HistorySync>();
  TRY_PREFIX(DecodeInto(inflated, *chunk), "failed to unmarshal");
  return HistoryChunk(std::move(chunk));
}

HistorySyncLoop::HistorySyncLoop(std::shared_ptr<Device> device, Hooks hooks,
                                 HistorySyncSettings settings, BackgroundContext background,
                                 Logger log)
    : device_(std::move(device)),
      hooks_(std::move(hooks)),
      settings_(settings),
      background_(std::move(background)),
      log_(std::move(log)) {}

void HistorySyncLoop::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  tasks_.Stop();
}

std::size_t HistorySyncLoop::loop_starts() const {
  const std::lock_guard lock(mutex_);
  return loop_starts_;
}

bool HistorySyncLoop::loop_running() const {
  const std::lock_guard lock(mutex_);
  return loop_running_;
}

Result<void> HistorySyncLoop::Enqueue(const Context& ctx,
                                      std::shared_ptr<const Notification> notice, Done done) {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock,
               [&] { return stopped_ || queue_.size() < settings_.queue_capacity; }));
  if (stopped_) return Fail(kErrCanceled);
  queue_.push_back({.notice = std::move(notice), .done = std::move(done)});
  changed_.notify_all();
  if (loop_running_) return {};
  loop_running_ = true;
  ++loop_starts_;
  lock.unlock();
  if (!tasks_.Spawn("history sync", [this](const Context& task_ctx) {
        background_.Run(task_ctx, [this](const Context& loop_ctx) { Loop(loop_ctx); });
      })) {
    // Stopped meanwhile, or no thread to be had: leave the flag clear for the next one.
    const std::lock_guard relock(mutex_);
    loop_running_ = false;
    return Fail("failed to start the history sync loop");
  }
  return {};
}

void HistorySyncLoop::Loop(const Context& ctx) {
  while (true) {
    Queued queued;
    {
      std::unique_lock lock(mutex_);
      // The flag is cleared under the same lock that guards the queue, so a notification queued
      // while the loop gives up always finds either this loop or none.
      if (!ctx.WithTimeout(settings_.idle_timeout)
               .Wait(changed_, lock, [&] { return stopped_ || !queue_.empty(); }) ||
          stopped_) {
        loop_running_ = false;
        return;
      }
      queued = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();  // room in the queue
    if (auto handled = CatchExceptions([&] { Handle(ctx, queued); }); !handled) {
      log_.Errorf("History sync handler panicked: {}", handled.error());
    }
  }
}

void HistorySyncLoop::Handle(const Context& ctx, const Queued& queued) {
  const Notification& notice = *queued.notice;
  Result<HistoryChunk> chunk = Fetch(ctx, notice);
  if (!chunk) {
    log_.Errorf("Failed to download history sync: {}", chunk.error());
    // One that the stop cut comes again; any other is lost, as fetching it again would fail the
    // same way.
    if (queued.done) queued.done(ctx, !ctx.Done() && !chunk.error().Is(kErrCanceled));
    return;
  }
  // Beside the handlers, and stored before the chunk counts as taken.
  auto key_material = std::make_shared<std::promise<void>>();
  std::future<void> key_material_stored = key_material->get_future();
  const bool beside = tasks_.Spawn(
      "history sync storage", [this, chunk = *chunk, key_material](const Context& task_ctx) {
        StoreKeyMaterial(task_ctx.WithoutCancel(), chunk, /*wait=*/true);
        key_material->set_value();
      });
  if (!beside) StoreKeyMaterial(ctx.WithoutCancel(), *chunk, /*wait=*/true);
  const bool taken = !hooks_.dispatch || !hooks_.dispatch(events::HistorySync{.data = *chunk});
  if (beside) key_material_stored.wait();
  if (queued.done) queued.done(ctx, taken);
  // A chunk that comes again is fetched again.
  if (!taken || !hooks_.delete_media) return;
  if (auto deleted = hooks_.delete_media(ctx, MediaType::kHistory, notice.directpath(),
                                         ToBytes(notice.fileencsha256()), notice.enchandle());
      !deleted) {
    log_.Warnf("Failed to delete history sync media from server: {}", deleted.error());
  }
}

Result<HistoryChunk> HistorySyncLoop::Fetch(const Context& ctx, const Notification& notice) {
  Bytes downloaded;
  if (!notice.has_initialhistbootstrapinlinepayload()) {
    if (!hooks_.download) return Fail("failed to download: no media client");
    TRY_ASSIGN_PREFIX(downloaded, hooks_.download(ctx, ToDownloadable(notice)),
                      "failed to download");
  }
  const ByteView compressed = notice.has_initialhistbootstrapinlinepayload()
                                  ? ByteView(notice.initialhistbootstrapinlinepayload())
                                  : ByteView(downloaded);
  TRY_ASSIGN(HistoryChunk chunk, ParseHistoryChunk(compressed, settings_.max_chunk_size));
  log_.Debugf("Received history sync (type {}, chunk {}, progress {})",
              SyncTypeName(chunk->synctype()), chunk->chunkorder(), chunk->progress());
  return chunk;
}

void HistorySyncLoop::StoreKeyMaterial(const Context& ctx, const HistoryChunk& chunk, bool wait) {
  const auto store = [device = device_, chunk, push_names = hooks_.store_push_names,
                      log = log_](const Context& store_ctx) {
    StoreHistoryKeyMaterial(store_ctx, *device, *chunk, push_names, log);
  };
  if (wait) {
    store(ctx);
  } else if (!tasks_.Spawn("history sync storage",
                           [store](const Context& task_ctx) { store(task_ctx.WithoutCancel()); })) {
    log_.Warn("Failed to start storing the key material of a history sync");
  }
}

Result<HistoryChunk> HistorySyncLoop::DownloadHistorySync(const Context& ctx,
                                                          const Notification& notice,
                                                          bool synchronous_storage) {
  TRY_ASSIGN(HistoryChunk chunk, Fetch(ctx, notice));
  StoreKeyMaterial(ctx, chunk, synchronous_storage);
  return chunk;
}

Result<void> HistorySyncLoop::SendHistorySyncServerErrorReceipt(const Context& ctx,
                                                                std::string_view message_id,
                                                                ByteView media_key) {
  TRY_ASSIGN_PREFIX(EncryptedMediaRetry sealed, EncryptMediaRetryReceipt(message_id, media_key),
                    "failed to encrypt history sync server-error receipt");
  const JID own = device_->GetJID().ToNonAD();
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  const Node receipt =
      MakeNode("receipt",
               {{"id", std::string(message_id)},
                {"type", "server-error"},
                {"to", own},
                {"category", "peer"}},
               std::vector<Node>{MakeNode("encrypt", {},
                                          std::vector<Node>{
                                              MakeNode("enc_p", {}, std::move(sealed.ciphertext)),
                                              MakeNode("enc_iv", {}, ToBytes(sealed.iv)),
                                          })});
  TRY_PREFIX(hooks_.send_node(ctx, receipt), "Failed to send history sync server-error receipt");
  return {};
}

}  // namespace ostrel::tamsel
