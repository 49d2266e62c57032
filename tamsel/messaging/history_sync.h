#pragma once

// The account's chat history as the primary device sends it: chunks announced by notifications
// from the own phone, each inlined or kept encrypted on the media hosts. One background loop per
// client takes the notifications in order, downloads, inflates (bounded) and decodes each chunk,
// stores the key material it carries, reports it as an events::HistorySync and deletes the blob.
// The loop ends after a quiet while and starts again with the next notification.
//
//   HistorySyncLoop history(device, hooks, {}, client.background_event_ctx, log);
//   history.Enqueue(ctx, notification);  // from the node-handling thread
//
// Thread-safe. Destroying it (or Stop) ends a wait for room in the queue, a download in flight and
// the loop, and joins the loop's threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/media/media_type.h"
#include "tamsel/messaging/background.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E

namespace ostrel::tamsel {

using HistoryChunk = std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>;

// A chunk is a few megabytes as a rule; an initial one of a long-used account can be far larger.
// This only keeps a hostile or broken stream from taking all memory.
inline constexpr std::size_t kMaxHistoryChunkSize = std::size_t{512} << 20;

// Inflates one zlib stream (no dictionary) of at most `max_size` bytes and decodes it as a
// chunk. A damaged header fails with "failed to prepare to decompress: ...", a damaged or
// oversized stream with "failed to decompress: ..." (an oversized one also matching
// kErrInflatedTooLarge), and a chunk that does not decode with "failed to unmarshal: ...".
// For the loop, benchmarks and fuzzers alike.
Result<HistoryChunk> ParseHistoryChunk(ByteView compressed,
                                       std::size_t max_size = kMaxHistoryChunkSize);

struct HistorySyncSettings {
  // Notifications waiting for the loop; a full queue makes the enqueuing thread wait.
  std::size_t queue_capacity = 32;
  // How long the loop waits for the next notification before it ends.
  Duration idle_timeout = 60s;
  std::size_t max_chunk_size = kMaxHistoryChunkSize;
};

class HistorySyncLoop {
 public:
  struct Hooks {
    // The encrypted blob of a notification that does not inline its chunk.
    std::function<Result<Bytes>(const Context&, const DownloadableMessage&)> download;
    // Deletes a handled blob from the media hosts.
    std::function<Result<void>(const Context&, MediaType type, std::string_view direct_path,
                               ByteView file_enc_sha256, std::string_view enc_handle)>
        delete_media;
    // The client's event handlers; true when one failed, which changes nothing here.
    std::function<bool(const Event&)> dispatch;
    // Stores the push names of a chunk of that type. May be unset.
    std::function<void(const Context&, const WAWebProtobufsHistorySync::HistorySync&)>
        store_push_names;
    // Sends a node to the service.
    std::function<Result<void>(const Context&, const Node&)> send_node;
  };

  // The loop's work ends with `background` too, as it is when the loop starts. `device` is the
  // one whose stores take the key material.
  HistorySyncLoop(std::shared_ptr<Device> device, Hooks hooks, HistorySyncSettings settings,
                  BackgroundContext background, Logger log);
  ~HistorySyncLoop() { Stop(); }
  HistorySyncLoop(const HistorySyncLoop&) = delete;
  HistorySyncLoop& operator=(const HistorySyncLoop&) = delete;

  // Told whether the chunk of a notification was taken: true once the event handlers took it
  // (or it could not be fetched for good, and is lost), false when a handler did not take it or
  // a stop cut its download, so that it is to come again. On the loop's thread, before the blob
  // is deleted; never for a notification that a stop dropped from the queue.
  using Done = std::function<void(const Context& ctx, bool taken)>;

  // Queues a notification for the loop, starting the loop when none runs. Waits while the queue
  // is full; fails when `ctx` ends first or the loop was stopped. `done` may be empty.
  Result<void> Enqueue(const Context& ctx,
                       std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notice,
                       Done done = {});

  // Fetches and decodes the chunk a notification announces, and stores its key material: before
  // returning when `synchronous_storage` is set, else on a task of its own, at the same time as
  // the caller goes on with the chunk. For a client that downloads history itself as well.
  Result<HistoryChunk> DownloadHistorySync(const Context& ctx,
                                           const WAWebProtobufsE2E::HistorySyncNotification& notice,
                                           bool synchronous_storage);

  // Tells the own phone that fetching the chunk of message `message_id` failed, sealed with the
  // chunk's media key. Fails with kErrNotLoggedIn before pairing, sending nothing.
  Result<void> SendHistorySyncServerErrorReceipt(const Context& ctx, std::string_view message_id,
                                                 ByteView media_key);

  // Ends the loop, a wait in Enqueue and a download in flight, and joins; the handlers of a chunk
  // already fetched are let finish. Notifications still queued are dropped: the phone announces
  // what a device never confirmed again.
  void Stop();

  // How many times a loop was started, and whether one runs now: for telling one long loop from
  // several short ones.
  std::size_t loop_starts() const;
  bool loop_running() const;

 private:
  friend class DangerousInternalClient;

  struct Queued {
    std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notice;
    Done done;
  };

  void Loop(const Context& ctx);
  void Handle(const Context& ctx, const Queued& queued);
  // Fetches and decodes the chunk, without storing its key material.
  Result<HistoryChunk> Fetch(const Context& ctx,
                             const WAWebProtobufsE2E::HistorySyncNotification& notice);
  // Stores the chunk's key material: on the caller's thread when `wait`, else on a task of its
  // own; returns once it is stored or started.
  void StoreKeyMaterial(const Context& ctx, const HistoryChunk& chunk, bool wait);

  const std::shared_ptr<Device> device_;
  const Hooks hooks_;
  const HistorySyncSettings settings_;
  const BackgroundContext background_;
  const Logger log_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Queued> queue_;     // guarded by mutex_
  bool loop_running_ = false;    // guarded by mutex_
  bool stopped_ = false;         // guarded by mutex_
  std::size_t loop_starts_ = 0;  // guarded by mutex_
  TaskGroup tasks_;              // last: stopped before the rest goes
};

}  // namespace ostrel::tamsel
