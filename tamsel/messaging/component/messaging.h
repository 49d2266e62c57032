#pragma once

// The messaging part of a client: sending, receiving, receipts and retries, put together over
// one Client. Constructing it registers the handlers of "message", "appdata" and "receipt"
// nodes; destroy it only after the client has stopped handling nodes.

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/tasks.h"
#include "tamsel/account/lookups.h"
#include "tamsel/account/privacy_settings.h"
#include "tamsel/account/profile.h"
#include "tamsel/account/user_devices.h"
#include "tamsel/connection/client.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/media/media.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/fb_message_sender.h"
#include "tamsel/messaging/history_sync.h"
#include "tamsel/messaging/message_decryptor.h"
#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/messaging/message_sender.h"
#include "tamsel/messaging/phone_requests.h"
#include "tamsel/messaging/protocol_messages.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/messaging/redelivery.h"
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
    // How long a request to the phone for a message that failed to decrypt waits for a retry to
    // succeed first; phone_requests().set_delay() changes it for the requests after.
    Duration request_from_phone_delay = 5s;
    // Of the answers to retry receipts: where a message remembered nowhere may still come from,
    // and the application's veto on each answer.
    RetryReceipts::GetMessageForRetry get_message_for_retry;
    RetryReceipts::PreRetryCallback pre_retry_callback;
    // Acknowledge messages and receipts only after the event handlers accepted them, so that a
    // node a handler refused is delivered again. Off: acknowledgements leave at once. Either
    // way a placeholder is acknowledged only once it was asked of the phone.
    bool synchronous_ack = false;
    // Bot JIDs and the phone-number JIDs that acknowledgements name them by.
    BotJIDMap bot_jid_map;
    // The media client that history chunks kept on the media hosts come through, which must
    // outlive the component; unset, one of the component's own.
    MediaClient* media = nullptr;
    // Applies the primary device's answer to an app-state recovery request; false when an event
    // handler failed. Unset, such answers are ignored.
    std::function<bool(const Context&, const std::string& request_id,
                       const std::vector<const AppStateRecoveryResponse*>& results)>
        app_state_recovery;
    // Told of the ids of app-state sync keys that the own devices shared, once stored, so that
    // the app state can be fetched. Called on the node-handling thread: fetch on a task.
    std::function<void(const Context&, const std::vector<Bytes>& key_ids)> on_app_state_keys;
    // The owner downloads history itself (history().DownloadHistorySync), and with the second
    // switch also leaves the notification unconfirmed.
    bool manual_history_sync_download = false;
    bool disable_manual_history_sync_receipt = false;
    HistorySyncSettings history;
    // How much of what the receiver leaves unacknowledged is kept in hand, and for how long.
    Redelivery::Limits redelivery;
  };

  // The account's parts that the rest of a client shares with messaging: the device lists and
  // group members that notifications keep up to date, the user queries that find a number's LID,
  // whether receipts say the user is active, the contacts' privacy tokens, the read-receipt setting
  // that MarkRead obeys, and where the names that senders attach to messages are stored. They must
  // outlive this object.
  struct Shared {
    UserDevices& devices;
    AccountLookups& lookups;
    GroupCache& groups;
    ReceiptActivity& activity;
    TrustedContactTokens& tokens;
    PrivacySettingsService& privacy;
    ProfileService& profiles;
  };

  // `client` must outlive this object. Without `shared`, messaging keeps parts of its own, over
  // the stores the device holds now.
  Messaging(Client& client, Settings settings, std::optional<Shared> shared = std::nullopt);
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
  // A message-application payload, to a person or a group; kept for retry receipts like any
  // other send.
  std::pair<SendResponse, Result<void>> SendFBMessage(
      const Context& ctx, const JID& to, const FBMessage& message,
      WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
      const SendRequestExtra& extra = {}) {
    return fb_sender_.SendFBMessage(ctx, to, message, metadata, extra);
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

  // How many retry receipts are answered at once; 0 or less, the default, sets no limit.
  void SetMaxParallelRetryReceiptHandling(int n) { retries_.SetMaxParallelRetryReceiptHandling(n); }

  // Waits until no background work (retry answers, requests to the phone, name updates) is
  // queued or running; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx);
  // Ends the background work (history, retry answers, requests to the phone, the rest) and waits
  // for it; what is asked of it afterwards is dropped. Once the client's own threads have stopped,
  // nothing of messaging runs after it returns but the wait for messages in hand, which asks only
  // the client. Destruction calls it too.
  void Stop();

  // Poll votes, encrypted reactions and comments and event edits, both ways, with the secrets in
  // the device's current store.
  const MessageSecrets& secrets() const { return secrets_; }

  // The received messages left unacknowledged that are kept in hand.
  const Redelivery& redelivery() const { return redelivery_; }
  // The requests to the phone for messages that did not decrypt, and their delay.
  PhoneRequests& phone_requests() { return phone_; }
  UserDevices& devices() { return devices_; }
  GroupCache& groups() { return groups_; }
  ReceiptActivity& receipt_activity() { return activity_; }
  // The chat history the primary device sends; events::HistorySync reports each chunk.
  HistorySyncLoop& history() { return history_; }
  // Confirms a protocol message to the own account.
  Result<void> SendProtocolMessageReceipt(const Context& ctx, std::string_view message_id,
                                          std::string_view type) {
    return protocol_.SendProtocolMessageReceipt(ctx, message_id, type);
  }

 private:
  friend class DangerousInternalClient;

  void HandleReceipt(const Context& ctx, const Node& node);
  // Asks the phone for a message the service marked unavailable, and acknowledges its node once
  // the request was made; false, since the node is never to be acknowledged at once.
  bool RequestUnavailable(const Node& node, const MessageInfo& info);
  // Runs `work` on this thread when acknowledgements are synchronous, so that it is done before
  // the node is acknowledged; otherwise on the background pool, unbound to `ctx`, so that the next
  // node need not wait. False when the pool was full and dropped it.
  bool BackgroundIfAsyncAck(const Context& ctx, std::function<void(const Context&)> work);
  // Tells the event handlers, from a task, that a device's changed identity was accepted.
  void ReportIdentityChange(const JID& device);
  // Runs `work` on the background worker, under the client's background context as it is when
  // the work starts. False when it was dropped: the queue is full, or the component stops.
  bool RunInBackground(std::function<void(const Context&)> work);
  // Hands a history notification to the loop; `confirm` tells the phone once its chunk is taken.
  Result<void> QueueHistory(
      const Context& ctx, std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notice,
      HistorySyncLoop::Done confirm);
  MediaClient& HistoryMedia();

  struct OwnCaches;

  Client& client_;
  const Settings settings_;
  const std::unique_ptr<MsgSecretStore> current_secrets_;  // the device's store at each call
  const MessageSecrets secrets_;
  const std::unique_ptr<OwnCaches> own_;  // only without shared parts
  UserDevices& devices_;
  AccountLookups& lookups_;
  GroupCache& groups_;
  ReceiptActivity& activity_;
  TrustedContactTokens& tokens_;
  PrivacySettingsService& privacy_;
  ProfileService& profiles_;
  SessionLocks locks_;
  RecentMessages recent_;
  DeviceEncryptor encryptor_;
  MessageDecryptor decryptor_;
  MessageSender sender_;
  FBMessageSender fb_sender_;
  // Keeps the messages the receiver left unacknowledged in hand, to handle them again. Before
  // the requests to the phone, whose completions resolve placeholders in it from the requests'
  // own threads until those are stopped and joined.
  Redelivery redelivery_;
  PhoneRequests phone_;
  RetryReceipts retries_;
  std::unique_ptr<ClientMediaConnection> own_media_connection_;  // without Settings::media
  std::unique_ptr<MediaClient> own_media_;
  HistorySyncLoop history_;
  ProtocolMessages protocol_;
  MessageReceiver receiver_;
  WorkerPool background_;  // last: its tasks use everything above
};

}  // namespace ostrel::tamsel
