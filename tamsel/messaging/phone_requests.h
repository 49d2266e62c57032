#pragma once

// Asks the account's phone to resend a message that this device could not decrypt, at once or
// after a short delay that a successful decryption cancels.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

class PhoneRequests {
 public:
  struct Settings {
    // Delayed requests are made only when this is on, and never in Messenger mode.
    bool automatic_rerequest = false;
    // Asked at each request.
    std::function<bool()> messenger_mode = [] { return false; };
    Duration delay = 5s;
  };
  // Sends a protocol message to the account's own devices.
  using SendPeerMessage =
      std::function<Result<void>(const Context& ctx, WAWebProtobufsE2E::Message& message)>;

  // Delayed requests wait on a pool of their own, cancelled and joined by destruction and ended
  // with `background`.
  PhoneRequests(SendPeerMessage send, std::function<OwnAddresses()> own, Settings settings,
                const Context& background, Logger log);
  ~PhoneRequests();
  PhoneRequests(const PhoneRequests&) = delete;
  PhoneRequests& operator=(const PhoneRequests&) = delete;

  // Always sends; failures are logged.
  void RequestNow(const Context& ctx, const MessageInfo& info);
  // As RequestNow, on a worker of its own, so that the caller does not wait for the answer.
  void RequestSoon(const MessageInfo& info);
  // Sends after the delay unless cancelled first; one pending request per message id.
  void RequestLater(const MessageInfo& info);
  // A message that decrypted after all needs no request.
  void Cancel(const std::string& message_id);
  // Cancels every pending request, as a disconnection does.
  void CancelAll();

  // Waits until no delayed request is pending; for tests.
  Result<void> WaitIdle(const Context& ctx) { return workers_.WaitIdle(ctx); }

 private:
  const SendPeerMessage send_;
  const std::function<OwnAddresses()> own_;
  const Settings settings_;
  const Logger log_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancelScope>> pending_;  // guarded by mutex_

  WorkerPool workers_;  // last: its tasks use everything above
};

}  // namespace ostrel::tamsel
