#include "tamsel/messaging/phone_requests.h"

#include "tamsel/messaging/builders.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

// Requests sent at once at most; more wait in a queue of this many, beyond which a request is
// given up with a warning.
constexpr std::size_t kSenders = 8;
constexpr std::size_t kMaxQueued = 1024;
constexpr std::chrono::milliseconds kEndCheck{500};

}  // namespace

PhoneRequests::PhoneRequests(SendPeerMessage send, std::function<OwnAddresses()> own,
                             Settings settings, BackgroundContext background, Logger log)
    : send_(std::move(send)),
      own_(std::move(own)),
      settings_(std::move(settings)),
      background_(std::move(background)),
      log_(std::move(log)),
      delay_(settings_.delay),
      senders_({}, "phone requests", kSenders, kMaxQueued) {}

PhoneRequests::~PhoneRequests() { Stop(); }

void PhoneRequests::Stop() {
  timer_.Stop();
  senders_.Stop();
}

Result<void> PhoneRequests::RequestNow(const Context& ctx, const MessageInfo& info) {
  WAWebProtobufsE2E::Message request =
      BuildUnavailableMessageRequest(info.source.chat, info.source.sender, info.id, own_());
  Result<void> sent = send_(ctx, request);
  if (!sent) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: {}", info.id,
               sent.error());
  } else {
    log_.Debugf("Requested message {} from phone", info.id);
  }
  return sent;
}

void PhoneRequests::RequestSoon(const MessageInfo& info, Done done) {
  auto shared_done = std::make_shared<Done>(std::move(done));
  if (!senders_.Submit([this, info, shared_done](const Context& task_ctx) {
        background_.Run(task_ctx, [&](const Context& ctx) {
          const Result<void> made = RequestNow(ctx, info);
          if (*shared_done) (*shared_done)(ctx, made);
        });
      })) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: too many pending",
               info.id);
    if (*shared_done) (*shared_done)(Context(), Fail(kErrTooManyPhoneRequests));
  }
}

void PhoneRequests::RequestLater(const MessageInfo& info) {
  if (!settings_.automatic_rerequest || settings_.messenger_mode()) return;
  const Clock::time_point due =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(delay_.load());
  // A cancellable child of the background context as it is now: ending that context ends the
  // request, while one the owner sets later reaches only the requests made after it.
  auto scope =
      std::make_shared<CancelScope>(senders_.context(), background_.Current().stop_token());
  // Before mutex_ is taken: it runs at once when the scope has ended already.
  std::shared_ptr<void> on_end = std::make_shared<std::stop_callback<std::function<void()>>>(
      scope->context().stop_token(), std::function<void()>([this] {
        ended_ = true;
        changed_.notify_all();
      }));
  Retired retired;
  retired.push_back({.scope = scope, .on_end = on_end});  // kept only if the request is
  const std::lock_guard lock(mutex_);
  if (pending_.contains(info.id)) return;
  pending_.emplace(
      info.id,
      Pending{.info = info, .due = due, .scope = std::move(scope), .on_end = std::move(on_end)});
  due_.emplace(due, info.id);
  changed_.notify_all();
  if (timer_running_) return;
  timer_running_ =
      timer_.Spawn("phone request timer", [this](const Context& ctx) { RunTimer(ctx); });
  if (!timer_running_) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: shutting down",
               info.id);
    due_.erase({due, info.id});
    pending_.erase(info.id);
  }
}

void PhoneRequests::RunTimer(const Context& ctx) {
  Retired retired;
  std::unique_lock lock(mutex_);
  while (!due_.empty() && !ctx.Done()) {
    if (ended_) {
      DropEndedLocked(retired);
      continue;
    }
    const auto earliest = *due_.begin();
    if (Clock::now() < earliest.first) {
      // Until it is due, an earlier one arrives, one is cancelled or its context ends, or the
      // client stops.
      // The end of a request's context is told without the lock: a wake-up missed between the
      // test and the wait is made up within kEndCheck.
      changed_.wait_until(lock, ctx.stop_token(),
                          std::min(earliest.first, Clock::now() + kEndCheck),
                          [&] { return ended_ || due_.empty() || *due_.begin() != earliest; });
      continue;
    }
    due_.erase(due_.begin());
    Pending& pending = pending_.at(earliest.second);
    pending.sending = true;
    const MessageInfo info = pending.info;
    const std::shared_ptr<CancelScope> scope = pending.scope;
    lock.unlock();
    retired.clear();
    const bool queued =
        senders_.Submit([this, info, scope](const Context&) { SendDue(info, scope); });
    if (!queued) {
      log_.Warnf("Failed to send request for unavailable message {} to phone: too many pending",
                 info.id);
    }
    lock.lock();
    if (!queued) {
      if (const auto found = pending_.find(info.id); found != pending_.end()) {
        retired.push_back(
            {.scope = std::move(found->second.scope), .on_end = std::move(found->second.on_end)});
        pending_.erase(found);
      }
      changed_.notify_all();
    }
  }
  // The client stops: what still waits is never sent.
  while (!due_.empty()) {
    const std::string id = due_.begin()->second;
    due_.erase(due_.begin());
    if (const auto found = pending_.find(id); found != pending_.end()) {
      retired.push_back(
          {.scope = std::move(found->second.scope), .on_end = std::move(found->second.on_end)});
      pending_.erase(found);
    }
    log_.Debugf("Cancelled delayed request for message {} from phone", id);
  }
  timer_running_ = false;
  changed_.notify_all();
  lock.unlock();
}

void PhoneRequests::DropEndedLocked(Retired& retired) {
  ended_ = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto next = std::next(it);
    if (!it->second.sending && it->second.scope->context().Done()) CancelLocked(it, retired);
    it = next;
  }
}

void PhoneRequests::SendDue(const MessageInfo& info, const std::shared_ptr<CancelScope>& scope) {
  if (scope->context().Done()) {
    log_.Debugf("Cancelled delayed request for message {} from phone", info.id);
  } else {
    (void)RequestNow(scope->context(), info);
  }
  Retired retired;
  const std::lock_guard lock(mutex_);
  if (const auto found = pending_.find(info.id); found != pending_.end()) {
    retired.push_back(
        {.scope = std::move(found->second.scope), .on_end = std::move(found->second.on_end)});
    pending_.erase(found);
  }
  changed_.notify_all();
}

void PhoneRequests::CancelLocked(std::map<std::string, Pending>::iterator found, Retired& retired) {
  if (found == pending_.end()) return;
  if (found->second.sending) {
    found->second.scope->Cancel();  // its sender forgets it
    return;
  }
  log_.Debugf("Cancelled delayed request for message {} from phone", found->first);
  due_.erase({found->second.due, found->first});
  retired.push_back(
      {.scope = std::move(found->second.scope), .on_end = std::move(found->second.on_end)});
  pending_.erase(found);
  changed_.notify_all();
}

void PhoneRequests::Cancel(const std::string& message_id) {
  if (!settings_.automatic_rerequest || settings_.messenger_mode()) return;
  Retired retired;
  const std::lock_guard lock(mutex_);
  CancelLocked(pending_.find(message_id), retired);
}

void PhoneRequests::CancelAll() {
  Retired retired;
  const std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) CancelLocked(it++, retired);
}

std::size_t PhoneRequests::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

Result<void> PhoneRequests::WaitIdle(const Context& ctx) {
  {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(changed_, lock, [&] { return pending_.empty(); }));
  }
  return senders_.WaitIdle(ctx);
}

}  // namespace ostrel::tamsel
