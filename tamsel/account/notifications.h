#pragma once

// The service's "notification" nodes: one table from the kind to its handler, and the handlers of
// the account's keys, identities, device lists, account settings, pictures, privacy tokens,
// newsletters and status texts. Every notification with a kind is acknowledged, well formed or
// not; a malformed one is logged and changes nothing.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json/value.h"
#include "base/tasks.h"
#include "tamsel/account/account_link.h"
#include "tamsel/account/privacy_settings.h"
#include "tamsel/account/user_devices.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/messaging/trusted_contact_tokens.h"

namespace ostrel::tamsel {

// The components and operations that notifications reach. Components may be null and hooks
// empty: their kinds are then only acknowledged and logged.
struct NotificationDeps {
  AccountLink link;
  UserDevices* user_devices = nullptr;
  GroupCache* groups = nullptr;
  std::string invite_link_prefix{kGroupInviteLinkPrefix};
  PrivacySettingsService* privacy_settings = nullptr;
  TrustedContactTokens* tokens = nullptr;
  std::function<void(const Context& ctx)> upload_prekeys;
  std::function<Result<void>(const Context& ctx, const std::string& collection)> fetch_app_state;
  std::function<void(const Context& ctx, const Node& node)> handle_media_retry;
  std::function<void(const Context& ctx, const Node& node)> handle_code_pair;
  std::function<void(const Context& ctx, const Node& node)> handle_newsletter;
  // The metadata of a newsletter the account joined, from a "mex" update.
  std::function<void(const json::Value& metadata)> newsletter_joined;
};

// Thread-safe. The kinds that may wait long (keys, app state, account sync, phone pairing) each
// run on a serial queue of their own, so that no kind waits for another and the calling
// node-handling thread waits for none; the other kinds run on that thread. Destruction stops and
// joins the queues.
class NotificationService {
 public:
  // Notifications of one queued kind that may wait at once; the next is dropped and logged.
  static constexpr std::size_t kQueuedPerKind = 256;

  explicit NotificationService(NotificationDeps deps);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Registers the "notification" handler. `client` must outlive this object.
  void Register(Client& client);

  // When set, the acknowledgement follows the handler, and is withheld when an event handler
  // fails a group change or the context ends; otherwise it leaves before the handler runs.
  std::atomic<bool> synchronous_ack{false};

  void HandleNotification(const Context& ctx, const Node& node);
  // Waits until the queued handlers are done; for tests and orderly shutdown.
  Result<void> WaitIdle(const Context& ctx);

 private:
  friend class DangerousInternalClient;

  struct Kind;
  static const Kind kKinds[];

  void SendAck(const Context& ctx, const Node& node) const;
  // Returns whether the acknowledgement must be withheld.
  bool HandleGroupChange(const Context& ctx, const Node& node);
  void HandleEncrypt(const Context& ctx, const Node& node);
  void HandleIdentityChange(const Context& ctx, const Node& node, const JID& from);
  void HandleAppState(const Context& ctx, const Node& node);
  void HandleDevices(const Context& ctx, const Node& node);
  // The device-list change of `node`, under the lock that `cache` is handed out with.
  void ChangeDevices(const Context& ctx, const Node& node, UserDevices::Cache& cache);
  void HandleFBDevices(const Context& ctx, const Node& node);
  void HandleAccountSync(const Context& ctx, const Node& node);
  void HandleOwnDevices(const Context& ctx, const Node& devices);
  void HandleBlocklist(const Context& ctx, const Node& blocklist);
  void HandlePicture(const Context& ctx, const Node& node);
  void HandlePrivacyToken(const Context& ctx, const Node& node);
  void HandleMex(const Context& ctx, const Node& node);
  void HandleStatus(const Context& ctx, const Node& node);

  const NotificationDeps deps_;
  const Logger& log_;
  // One serial queue per queued kind, by its "type"; filled when built. Last: their tasks use
  // everything above.
  std::map<std::string_view, std::unique_ptr<WorkerPool>, std::less<>> lanes_;
};

}  // namespace ostrel::tamsel
