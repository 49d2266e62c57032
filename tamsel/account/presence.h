#pragma once

// Presence (online, offline, last seen) and chat state (typing, recording, stopped): the incoming
// nodes become events, and the account's own presence and chat state go out.

#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/account_link.h"

namespace ostrel::tamsel {

// Thread-safe. The handlers run on the node-handling thread; the senders on the caller's.
class PresenceService {
 public:
  // `send_unified_session` (may be empty) sends the session telemetry that going online starts.
  explicit PresenceService(AccountLink link, std::function<void()> send_unified_session = {});

  // Registers the "presence" and "chatstate" handlers. `client` must outlive this object.
  void Register(Client& client);

  // "available" or "unavailable", sent with the device's push name; fails with kErrNoPushName
  // and changes nothing when the device has none. Going online makes delivery receipts active,
  // anything else inactive, even when the send then fails.
  Result<void> SendPresence(const Context& ctx, const std::string& state);
  // Asks for a contact's presence, with the privacy token stored for the contact if any.
  Result<void> SubscribePresence(const Context& ctx, const JID& jid);
  // "composing" or "paused" in `chat`; `media` "audio" marks recording and counts only while
  // composing.
  Result<void> SendChatPresence(const Context& ctx, const JID& chat, const std::string& state,
                                const std::string& media);

  // Whether delivery receipts go out as active: after going online, until going offline.
  bool SendActiveReceipts() const { return send_active_receipts_.load() != 0; }

  // Fail instead of subscribing without a privacy token; off by default.
  std::atomic<bool> error_on_subscribe_presence_without_token{false};

  // The node handlers. Malformed nodes are logged and dropped; neither is acknowledged.
  void HandlePresence(const Context& ctx, const Node& node);
  void HandleChatState(const Context& ctx, const Node& node);

 private:
  const AccountLink link_;
  const std::function<void()> send_unified_session_;
  std::atomic<std::uint32_t> send_active_receipts_{0};
};

}  // namespace ostrel::tamsel
