#pragma once

// The messaging part of a client: sending, receiving, receipts and retries, put together over
// one Client. Constructing it registers the handlers of "message", "appdata" and "receipt"
// nodes; destroy it only after the client has stopped handling nodes.

#include <memory>

#include "base/context.h"
#include "tamsel/account/user_devices.h"
#include "tamsel/connection/client.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/message_decryptor.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/message_sender.h"
#include "tamsel/messaging/phone_requests.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/messaging/retry_receipts.h"
#include "tamsel/messaging/session_locks.h"
#include "tamsel/messaging/trusted_contact_tokens.h"

namespace ostrel::tamsel {

class Messaging {
 public:
  struct Settings {
    bool enable_decrypted_event_buffer = false;
    bool use_retry_message_store = false;
    bool send_reporting_tokens = false;
    bool automatic_rerequest_from_phone = false;
    // Told of the app-state keys that the own phone shared, once they are stored; it runs on the
    // node's handler, so it hands the fetches to a task of its own.
    std::function<void(const std::vector<Bytes>& key_ids)> on_app_state_keys;
  };

  // `client` must outlive this object.
  Messaging(Client& client, Settings settings);
  ~Messaging();
  Messaging(const Messaging&) = delete;
  Messaging& operator=(const Messaging&) = delete;

  std::pair<SendResponse, Result<void>> SendMessage(const Context& ctx, const JID& to,
                                                    WAWebProtobufsE2E::Message& message,
                                                    const SendRequestExtra& extra = {}) {
    return sender_.SendMessage(ctx, to, message, extra);
  }
  std::pair<SendResponse, Result<void>> SendPeerMessage(const Context& ctx,
                                                        WAWebProtobufsE2E::Message& message) {
    return sender_.SendPeerMessage(ctx, message);
  }
  // Deletes one's own message `id` in `chat` for everyone.
  std::pair<SendResponse, Result<void>> RevokeMessage(const Context& ctx, const JID& chat,
                                                      const std::string& id);
  // Sets a chat's disappearing-message timer (0 turns it off); a zero setting time is now.
  Result<void> SetDisappearingTimer(const Context& ctx, const JID& chat, Duration timer,
                                    Time setting_time = Time());

  // Read receipts for messages of one chat; "read" unless another type is given.
  Result<void> MarkRead(const Context& ctx, const std::vector<std::string>& ids, Time timestamp,
                        const JID& chat, const JID& sender,
                        std::optional<std::string_view> type = std::nullopt);

  UserDevices& devices() { return devices_; }
  GroupCache& groups() { return groups_; }
  ReceiptActivity& receipt_activity() { return activity_; }

 private:
  void HandleReceipt(const Context& ctx, const Node& node);

  Client& client_;
  const Settings settings_;
  UserDevices devices_;
  GroupCache groups_;
  SessionLocks locks_;
  RecentMessages recent_;
  ReceiptActivity activity_;
  DeviceEncryptor encryptor_;
  MessageDecryptor decryptor_;
  TrustedContactTokens tokens_;
  MessageSender sender_;
  PhoneRequests phone_;
  RetryReceipts retries_;
  MessageReceiver receiver_;
};

}  // namespace ostrel::tamsel
