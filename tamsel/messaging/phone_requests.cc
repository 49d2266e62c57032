#include "tamsel/messaging/phone_requests.h"

#include "tamsel/messaging/builders.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

// Each pending request waits on a worker; more pending requests than this are queued.
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kMaxQueued = 1024;

}  // namespace

PhoneRequests::PhoneRequests(SendPeerMessage send, std::function<OwnAddresses()> own,
                             Settings settings, const Context& background, Logger log)
    : send_(std::move(send)),
      own_(std::move(own)),
      settings_(settings),
      log_(std::move(log)),
      workers_(background, "phone requests", kWorkers, kMaxQueued) {}

PhoneRequests::~PhoneRequests() { workers_.Stop(); }

void PhoneRequests::RequestNow(const Context& ctx, const MessageInfo& info) {
  WAWebProtobufsE2E::Message request =
      BuildUnavailableMessageRequest(info.source.chat, info.source.sender, info.id, own_());
  if (auto sent = send_(ctx, request); !sent) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: {}", info.id,
               sent.error());
  } else {
    log_.Debugf("Requested message {} from phone", info.id);
  }
}

void PhoneRequests::RequestSoon(const MessageInfo& info) {
  if (!workers_.Submit([this, info](const Context& ctx) { RequestNow(ctx, info); })) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: too many pending",
               info.id);
  }
}

void PhoneRequests::RequestLater(const MessageInfo& info) {
  if (!settings_.automatic_rerequest || settings_.messenger_mode()) return;
  auto scope = std::make_shared<CancelScope>(workers_.context());
  {
    const std::lock_guard lock(mutex_);
    if (!pending_.emplace(info.id, scope).second) return;
  }
  const bool queued = workers_.Submit([this, info, scope](const Context&) {
    const Result<void> waited = scope->context().Sleep(settings_.delay);
    if (waited) {
      RequestNow(scope->context(), info);
    } else {
      log_.Debugf("Cancelled delayed request for message {} from phone", info.id);
    }
    const std::lock_guard lock(mutex_);
    pending_.erase(info.id);
  });
  if (!queued) {
    const std::lock_guard lock(mutex_);
    pending_.erase(info.id);
  }
}

void PhoneRequests::Cancel(const std::string& message_id) {
  if (!settings_.automatic_rerequest || settings_.messenger_mode()) return;
  const std::lock_guard lock(mutex_);
  if (const auto found = pending_.find(message_id); found != pending_.end()) {
    found->second->Cancel();
  }
}

void PhoneRequests::CancelAll() {
  const std::lock_guard lock(mutex_);
  for (const auto& [id, scope] : pending_) scope->Cancel();
}

}  // namespace ostrel::tamsel
