#pragma once

// Presence (online, offline, last seen) and chat state (typing, recording, stopped): the incoming
// nodes become events, and the account's own presence and chat state go out.

#include <atomic>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/account_link.h"
#include "tamsel/messaging/receipts.h"

namespace ostrel::tamsel {

// Thread-safe. The handlers run on the node-handling thread; the senders on the caller's.
class PresenceService {
 public:
  // `activity` (which must outlive this object) is what delivery receipts read; going online
  // makes them active, anything else inactive. `send_unified_session` (may be empty) sends the
  // session telemetry that going online starts.
  PresenceService(AccountLink link, ReceiptActivity& activity,
                  std::function<void()> send_unified_session = {});

  // Registers the "presence" and "chatstate" handlers. `client` must outlive this object.
  void Register(Client& client);

  // "available" or "unavailable", sent with the device's push name; fails with kErrNoPushName
  // and changes nothing when the device has none. A Messenger login sends it without a name, and
  // needs none. The receipts follow the state even when the send then fails.
  Result<void> SendPresence(const Context& ctx, const std::string& state);
  // Asks for a contact's presence, with the privacy token stored for the contact if any.
  Result<void> SubscribePresence(const Context& ctx, const JID& jid);
  // "composing" or "paused" in `chat`; `media` "audio" marks recording and counts only while
  // composing.
  Result<void> SendChatPresence(const Context& ctx, const JID& chat, const std::string& state,
                                const std::string& media);

  // Fail instead of subscribing without a privacy token; off by default.
  std::atomic<bool> error_on_subscribe_presence_without_token{false};

  // The node handlers. Malformed nodes are logged and dropped; neither is acknowledged.
  void HandlePresence(const Context& ctx, const Node& node);
  void HandleChatState(const Context& ctx, const Node& node);

 private:
  const AccountLink link_;
  ReceiptActivity& activity_;
  const std::function<void()> send_unified_session_;
};

}  // namespace ostrel::tamsel
