#pragma once

// The messaging part of a client: sending, receiving, receipts and retries, put together over
// one Client. Constructing it registers the handlers of "message", "appdata" and "receipt"
// nodes; destroy it only after the client has stopped handling nodes.

#include <memory>

#include "base/context.h"
#include "base/tasks.h"
#include "tamsel/account/privacy_settings.h"
#include "tamsel/account/profile.h"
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
    // Acknowledge messages and receipts only after the event handlers accepted them, so that a
    // node a handler refused is delivered again; requests to the phone then go out before the
    // acknowledgement. Off: acknowledgements leave at once.
    bool synchronous_ack = false;
    // Bot JIDs and the phone-number JIDs that acknowledgements name them by.
    BotJIDMap bot_jid_map;
  };

  // The account's parts that messaging reads and writes through. Those not given are made for
  // this object alone; share the client's where it has them, so that one cache serves both and
  // what notifications and presence change reaches the sends and receipts here.
  struct AccountParts {
    // The read-receipt setting that MarkRead obeys.
    PrivacySettingsService* privacy = nullptr;
    // Where the names that senders attach to messages are stored.
    ProfileService* profiles = nullptr;
    UserDevices* user_devices = nullptr;
    GroupCache* groups = nullptr;
    ReceiptActivity* receipt_activity = nullptr;
    TrustedContactTokens* tokens = nullptr;
  };

  // `client`, and the parts given, must outlive this object.
  Messaging(Client& client, Settings settings, AccountParts parts);
  Messaging(Client& client, Settings settings)
      : Messaging(client, std::move(settings), AccountParts{}) {}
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

  // Read receipts for messages of one chat; "read" unless another type is given. "read" goes out
  // as "read-self" in newsletters and when the account turned read receipts off.
  Result<void> MarkRead(const Context& ctx, const std::vector<std::string>& ids, Time timestamp,
                        const JID& chat, const JID& sender,
                        std::optional<std::string_view> type = std::nullopt);

  // Waits until no background work (retry answers, requests to the phone, name updates) is
  // queued or running; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx);

  UserDevices& devices() { return devices_.get(); }
  GroupCache& groups() { return groups_.get(); }
  ReceiptActivity& receipt_activity() { return activity_.get(); }

 private:
  // A part the caller shares, or one made for this object alone.
  template <typename Part>
  class PartOf {
   public:
    template <typename Make>
    PartOf(Part* shared, Make make)
        : own_(shared != nullptr ? nullptr : make()), part_(shared != nullptr ? *shared : *own_) {}
    Part& get() const { return part_; }

   private:
    std::unique_ptr<Part> own_;
    Part& part_;
  };

  void HandleReceipt(const Context& ctx, const Node& node);

  Client& client_;
  const Settings settings_;
  PartOf<PrivacySettingsService> privacy_;
  PartOf<ProfileService> profiles_;
  PartOf<UserDevices> devices_;
  PartOf<GroupCache> groups_;
  PartOf<ReceiptActivity> activity_;
  PartOf<TrustedContactTokens> tokens_;
  SessionLocks locks_;
  RecentMessages recent_;
  DeviceEncryptor encryptor_;
  MessageDecryptor decryptor_;
  MessageSender sender_;
  PhoneRequests phone_;
  RetryReceipts retries_;
  MessageReceiver receiver_;
  WorkerPool background_;  // last: its tasks use everything above
};

}  // namespace ostrel::tamsel
