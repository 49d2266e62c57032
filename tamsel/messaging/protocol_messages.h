#pragma once

// What the account's own devices tell this one in protocol messages: chat-history notifications
// (queued for the history loop), the phone-number-to-LID pairs of a LID migration, and the
// primary device's answers to this device's requests (messages it was asked to resend, app-state
// recovery). Also the receipt that confirms a protocol message to the own account.
//
// Thread-safe. Receipts leave in order from a worker of their own, which destruction stops and
// joins; receipts still waiting then are dropped.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/messaging/background.h"
#include "tamsel/store/device.h"
#include "tamsel/types/message_info.h"

namespace WAWebProtobufsE2E {
class HistorySyncNotification;
class PeerDataOperationRequestResponseMessage;
class
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;
}  // namespace WAWebProtobufsE2E

namespace ostrel::tamsel {

using AppStateRecoveryResponse = WAWebProtobufsE2E::
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;

// The receipt "type" of a protocol message to the own account, for `message_id`, or nothing when
// the id is empty.
std::optional<Node> BuildProtocolMessageReceipt(std::string_view message_id, std::string_view type,
                                                const JID& own);

// What became of a protocol message from the own devices, for the message that carried it.
enum class ProtocolOutcome {
  // Acted upon; the carrying message goes on to its own event.
  kHandled,
  // An event handler failed on an event dispatched for it (an app-state recovery): the carrying
  // message gets no event of its own and is acknowledged all the same.
  kNoEvent,
  // An event handler refused a message that the phone resent in it. The phone sends such
  // messages only once, so the carrying message must stay unacknowledged, with its decrypted
  // plaintext kept, for the service to deliver it again: every resent message in it is then
  // handed over once more, those the handlers accepted included.
  kRedeliver,
  // The same for a resent message that a handler could not store (its store failed): it says
  // nothing against the message, which must come again for as long as the store fails. It
  // outweighs a refusal of another message in the same answer.
  kNotStored,
};

class ProtocolMessages {
 public:
  struct Hooks {
    // Hands a history notification to the history loop, with what to do once its chunk was taken
    // or not (HistorySyncLoop::Done: here, confirm it to the phone); may wait while its queue is
    // full.
    std::function<Result<void>(const Context&,
                               std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>,
                               std::function<void(const Context&, bool taken)> done)>
        queue_history;
    // The client's event handlers: what they made of the event.
    std::function<Handled(const Event&)> dispatch;
    // Applies the primary device's app-state recovery answer; false when an event handler
    // failed. Unset, such answers are ignored.
    std::function<bool(const Context&, const std::string& request_id,
                       const std::vector<const AppStateRecoveryResponse*>& results)>
        app_state_recovery;
    std::function<Result<void>(const Context&, const Node&)> send_node;
  };
  struct Settings {
    // Leaves history notifications to the owner, who downloads them itself.
    bool manual_history_sync_download = false;
    // With manual downloads, does not confirm the notification to the phone either.
    bool disable_manual_history_sync_receipt = false;
  };

  // `device` must outlive this object; receipts stop with `background` too.
  ProtocolMessages(Device& device, Hooks hooks, Settings settings, BackgroundContext background,
                   Logger log);

  // Acts on a protocol message from the account's own devices (the caller checks that it is).
  ProtocolOutcome Handle(const Context& ctx, const MessageInfo& info,
                         const WAWebProtobufsE2E::ProtocolMessage& message);

  // Sends the receipt on the worker, after those queued before; a failure is only logged.
  void SendReceiptLater(const std::string& message_id, std::string_view type);
  Result<void> SendProtocolMessageReceipt(const Context& ctx, std::string_view message_id,
                                          std::string_view type);

 private:
  friend class DangerousInternalClient;

  // Hands every resent message in the answer to the handlers: taken only when each was; else
  // not stored when any was not, else refused.
  Handled HandlePlaceholderResendResponse(
      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);

  Device& device_;
  const Hooks hooks_;
  const Settings settings_;
  const BackgroundContext background_;
  const Logger log_;
  WorkerPool receipts_;  // last: stopped before the rest goes
};

}  // namespace ostrel::tamsel
