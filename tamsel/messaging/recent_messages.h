#pragma once

// The memory of what this client sent, so that a recipient device that could not decrypt a
// message can be answered by encrypting the same message again.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/proto/forward.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// A remembered outgoing message: an end-to-end message or a message application, or neither.
// Both are immutable once remembered, and shared with whoever looks them up.
struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;

  bool IsEmpty() const { return !wa && !fb; }
};

// The store that keeps sent messages for retry receipts, as the device holds it at the moment of
// each use: pairing and deletion replace a device's stores. Empty for none.
using RetryStore = std::function<std::shared_ptr<EventBuffer>()>;

// A retry-store row turned back into a message. Fails on a format other than "wa" or "fb" and on
// bytes that do not decode.
Result<RecentMessage> ParseRecentMessage(std::string_view format, ByteView bytes);

// The last 256 messages sent, in memory, and, when a retry store is given, every one of them also
// in the device's event buffer, which keeps them for 7 days and is cleaned at most every 12 hours.
// Thread-safe.
class RecentMessages {
 public:
  static constexpr std::size_t kSize = 256;
  static constexpr Duration kRetryStoreCleanInterval = 12h;

  // Without a retry store only the memory is used. `clock` must outlive this object.
  explicit RecentMessages(RetryStore retry_store = {}, const Clock& clock = SystemClock());

  // Remembers one sent message, keeping a copy of it; the caller may change its own afterwards.
  // With a retry store the message is written there first, and a failure there leaves the memory
  // unchanged too. The oldest of 256 messages is forgotten.
  Result<void> Add(const Context& ctx, const JID& to, const MessageID& id,
                   const WAWebProtobufsE2E::Message* wa,
                   const WAMsgApplication::MessageApplication* fb);

  // The message sent to `to` under `id`, or an empty one.
  RecentMessage Get(const JID& to, const MessageID& id) const;

  // Forgets a message remembered by Add that can never go out (too large for any connection), so
  // that it holds no memory. A copy in the retry store stays until its 7 days are over.
  void Forget(const JID& to, const MessageID& id);

 private:
  using Key = std::pair<JID, MessageID>;
  struct Entry {
    RecentMessage message;
    std::size_t slot;  // the ring slot that holds this key last
  };

  Result<void> WriteRetryStore(const Context& ctx, const JID& to, const MessageID& id,
                               const WAWebProtobufsE2E::Message* wa,
                               const WAMsgApplication::MessageApplication* fb);

  const RetryStore retry_store_;
  const Clock& clock_;
  // Unix milliseconds of the last clean-up of the retry store; 0 before the first.
  std::atomic<std::int64_t> last_retry_store_clear_{0};

  mutable std::shared_mutex mutex_;
  std::map<Key, Entry> messages_;  // guarded by mutex_
  std::array<Key, kSize> ring_;    // guarded by mutex_
  std::size_t next_ = 0;           // guarded by mutex_
};

}  // namespace ostrel::tamsel
