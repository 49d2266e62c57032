#include "tamsel/messaging/recent_messages.h"

#include <mutex>

#include "tamsel/proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace ostrel::tamsel {

Result<RecentMessage> ParseRecentMessage(std::string_view format, ByteView bytes) {
  RecentMessage message;
  Result<void> decoded;
  if (format == "wa") {
    auto wa = std::make_shared<WAWebProtobufsE2E::Message>();
    decoded = DecodeInto(bytes, *wa);
    message.wa = std::move(wa);
  } else if (format == "fb") {
    auto fb = std::make_shared<WAMsgApplication::MessageApplication>();
    decoded = DecodeInto(bytes, *fb);
    message.fb = std::move(fb);
  } else {
    decoded = Fail("unknown format in retry store: {}", format);
  }
  TRY_PREFIX(decoded, "failed to unmarshal payload in retry store");
  return message;
}

RecentMessages::RecentMessages(RetryStore retry_store, const Clock& clock)
    : retry_store_(std::move(retry_store)), clock_(clock) {}

Result<void> RecentMessages::WriteRetryStore(const Context& ctx, const JID& to, const MessageID& id,
                                             const WAWebProtobufsE2E::Message* wa,
                                             const WAMsgApplication::MessageApplication* fb) {
  std::string format;
  Result<std::string> bytes = std::string();
  if (wa) {
    format = "wa";
    bytes = Encode(*wa);
  } else if (fb) {
    format = "fb";
    bytes = Encode(*fb);
  }
  TRY_PREFIX(bytes, "failed to marshal message for retry store");
  if (bytes->empty()) return {};
  const std::shared_ptr<EventBuffer> store = retry_store_();
  TRY_PREFIX(store->AddOutgoingEvent(ctx, to, id, format, *bytes),
             "failed to add message to retry store");

  const std::int64_t now = clock_.Now().UnixMillis();
  std::int64_t last = last_retry_store_clear_.load();
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRetryStoreCleanInterval).count();
  // Only the send that wins the exchange cleans, so concurrent sends never clean twice.
  if (now - last > interval && last_retry_store_clear_.compare_exchange_strong(last, now)) {
    TRY_PREFIX(store->DeleteOldOutgoingEvents(ctx),
               "failed to clear old messages from retry store");
  }
  return {};
}

Result<void> RecentMessages::Add(const Context& ctx, const JID& to, const MessageID& id,
                                 const WAWebProtobufsE2E::Message* wa,
                                 const WAMsgApplication::MessageApplication* fb) {
  if (retry_store_) TRY(WriteRetryStore(ctx, to, id, wa, fb));

  RecentMessage copy;
  if (wa) copy.wa = std::make_shared<const WAWebProtobufsE2E::Message>(*wa);
  if (fb) copy.fb = std::make_shared<const WAMsgApplication::MessageApplication>(*fb);

  std::unique_lock lock(mutex_);
  const Key& evicted = ring_[next_];
  // The slot's key may have been remembered again since, in a newer slot: that entry stays.
  if (auto found = messages_.find(evicted);
      found != messages_.end() && found->second.slot == next_) {
    messages_.erase(found);
  }
  Key key{to, id};
  messages_.insert_or_assign(key, Entry{.message = std::move(copy), .slot = next_});
  ring_[next_] = std::move(key);
  next_ = (next_ + 1) % kSize;
  return {};
}

void RecentMessages::Forget(const JID& to, const MessageID& id) {
  std::unique_lock lock(mutex_);
  // Its ring slot keeps the key until it is reused; the eviction then finds nothing to drop.
  messages_.erase(Key{to, id});
}

RecentMessage RecentMessages::Get(const JID& to, const MessageID& id) const {
  std::shared_lock lock(mutex_);
  const auto found = messages_.find(Key{to, id});
  return found == messages_.end() ? RecentMessage{} : found->second.message;
}

}  // namespace ostrel::tamsel
