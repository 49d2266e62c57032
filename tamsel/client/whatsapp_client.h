#pragma once

// The whole client: the connection core and the components that work over it, each owning its
// own state (`client.newsletters().GetNewsletterInfo(ctx, jid)`). Components that handle incoming
// nodes register themselves in the core's handler table when the client is built.
//
// Thread-safe as its parts are. Destruction stops the core's threads and messaging's background
// work and drops the event handlers before any component goes; never destroy the client from one
// of its own handlers.

#include <memory>
#include <string_view>

#include "base/log.h"
#include "tamsel/account/lookups.h"
#include "tamsel/account/notifications.h"
#include "tamsel/account/presence.h"
#include "tamsel/account/privacy_settings.h"
#include "tamsel/account/profile.h"
#include "tamsel/account/user_devices.h"
#include "tamsel/appstate/sync.h"
#include "tamsel/client/device_stores.h"
#include "tamsel/connection/client.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/groups/group_requests.h"
#include "tamsel/media/media.h"
#include "tamsel/messaging/component/messaging.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/status_privacy.h"
#include "tamsel/messaging/trusted_contact_tokens.h"
#include "tamsel/pairing/pairing.h"
#include "tamsel/social/blocklist.h"
#include "tamsel/social/bots.h"
#include "tamsel/social/calls.h"
#include "tamsel/social/links.h"
#include "tamsel/social/newsletters.h"
#include "tamsel/social/status.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel {

class DangerousInternalClient;

// What differs between the users of a client; fixed when it is built.
struct WhatsAppClientOptions {
  // Where the service is, set on the core before any component reads it.
  ServiceSettings service;
  // The media client and the app-state recovery are the client's own and need not be given.
  // synchronous_ack holds back the acknowledgement of notifications and calls too, until their
  // handler.
  Messaging::Settings messaging;
  // The media requests' own settings; the origin, proxy and certificates come from the core.
  MediaSettings media;
  appstate::AppStateSyncOptions app_state;
  // The app-state component's clock, which must outlive the client.
  const Clock* clock = &SystemClock();
};

class WhatsAppClient {
 public:
  WhatsAppClient(std::shared_ptr<Device> device, Logger log, WhatsAppClientOptions options = {});
  // Stops the core's threads and messaging's background work, then drops the event handlers,
  // before any component goes.
  ~WhatsAppClient();
  WhatsAppClient(const WhatsAppClient&) = delete;
  WhatsAppClient& operator=(const WhatsAppClient&) = delete;

  // Connection, events and requests.
  Client& core() { return *core_; }

  // Client::Logout, once what was received before it is handled and stored: when a received
  // message is still left unacknowledged (the store would not take it), the logout fails with
  // kErrReceivedNotStored and the device stays linked, since once the service has forgotten the
  // device it never brings that message again.
  Result<void> Logout(const Context& ctx);

  Blocking& blocking() { return blocking_; }
  Bots& bots() { return bots_; }
  Calls& calls() { return calls_; }
  Links& links() { return links_; }
  Newsletters& newsletters() { return newsletters_; }
  Status& status() { return status_; }

  PresenceService& presence() { return presence_; }
  // Whether delivery receipts say the user is active; presence changes it.
  ReceiptActivity& receipt_activity() { return receipt_activity_; }
  PrivacySettingsService& privacy() { return privacy_; }
  ProfileService& profiles() { return profiles_; }
  AccountLookups& lookups() { return lookups_; }
  UserDevices& user_devices() { return user_devices_; }
  GroupCache& group_cache() { return group_cache_; }
  GroupService& groups() { return groups_; }
  TrustedContactTokens& trusted_contact_tokens() { return tokens_; }
  NotificationService& notifications() { return notifications_; }
  // Linking this device: the service's pairing requests, the QR channel and the phone code, whose
  // answer arrives as a notification.
  Pairing& pairing() { return pairing_; }
  // Sending and receiving messages, over the device lists, group members, receipt activity and
  // privacy tokens above.
  Messaging& messaging() { return *messaging_; }
  // Media uploads and downloads, history chunks and app-state blobs included.
  MediaClient& media() { return media_; }
  // App-state synchronisation, whose events reach the core's event handlers. A "server_sync"
  // notification syncs the collections it names; snapshots kept on the media servers come through
  // media(), and missing keys are asked of the account's own devices through messaging().
  appstate::AppStateSync& app_state() { return *app_state_; }

  // A new identifier for a message of this account, as its mode numbers them; also before
  // pairing.
  MessageID GenerateMessageID() const;
  // Who sees the account's status updates: the setting in force first, the defaults when the
  // service has none.
  Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const Context& ctx);
  // Asks the sender of `message` to upload its media again; the answer arrives as a MediaRetry
  // event. Fails with kErrNotLoggedIn, sending nothing, before pairing.
  Result<void> SendMediaRetryReceipt(const Context& ctx, const MessageInfo& message,
                                     ByteView media_key);
  // The service's push-notification settings as it answers them, and the registration of a push
  // endpoint.
  Result<Node> GetServerPushNotificationConfig(const Context& ctx);
  Result<void> RegisterForPushNotifications(const Context& ctx, const PushConfig& push_config);

  // The operations the client keeps to itself, for code that needs more than the public ones.
  DangerousInternalClient DangerousInternals();

 private:
  friend class DangerousInternalClient;

  Messaging::Settings MessagingSettings();
  // One "w:g2" query of `type` to `to`: the group requests and the group cache ask through it.
  Result<Node> SendGroupIQ(const Context& ctx, std::string_view type, const JID& to, Node content);
  // A "mediaretry" notification, to the event handlers.
  void HandleMediaRetryNotification(const Node& node);

  const std::unique_ptr<Client> core_;  // first: every component uses it
  const WhatsAppClientOptions options_;
  Blocking blocking_{*core_};
  Bots bots_{*core_};
  Calls calls_{*core_, options_.messaging.synchronous_ack};
  Links links_{*core_};
  Newsletters newsletters_{*core_};
  Status status_{*core_};

  // The stores as the device holds them at each call, since pairing replaces them.
  DeviceContactStore contacts_{core_->Store()};
  DevicePrivacyTokenStore privacy_tokens_{core_->Store()};
  DeviceLIDStore lids_{core_->Store()};

  ReceiptActivity receipt_activity_;
  PresenceService presence_;
  PrivacySettingsService privacy_;
  ProfileService profiles_;
  AccountLookups lookups_;
  UserDevices user_devices_;
  GroupCache group_cache_;
  GroupService groups_;
  TrustedContactTokens tokens_;

  ClientMediaConnection media_connection_{*core_};
  MediaClient media_;

  const std::unique_ptr<Messaging> messaging_;
  // Before the notifications, which sync through it; its tasks stop while the core still runs.
  const std::unique_ptr<appstate::AppStateSync> app_state_;
  // After the messaging part: the end of a QR channel disconnects the client on a task of the
  // pairing's own, and a disconnect runs the messaging part's hook, so that task is joined while
  // that part still stands. Before the notifications, which hand it code pairings.
  Pairing pairing_{*core_};
  NotificationService notifications_;  // last of the account's: its tasks use those above
};

}  // namespace ostrel::tamsel
