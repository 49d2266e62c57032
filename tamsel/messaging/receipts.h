#pragma once

// Receipts and acknowledgements: reading what the service says happened to sent messages, and
// building the "ack" every pushed node needs and the receipts this client sends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/connection/message_events.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {

// The codes an "ack" may carry to refuse a node.
namespace nack {
inline constexpr int kParsingError = 487;
inline constexpr int kUnrecognizedStanza = 488;
inline constexpr int kUnrecognizedStanzaClass = 489;
inline constexpr int kUnrecognizedStanzaType = 490;
inline constexpr int kInvalidProtobuf = 491;
inline constexpr int kInvalidHostedCompanionStanza = 493;
inline constexpr int kMissingMessageSecret = 495;
inline constexpr int kSignalErrorOldCounter = 496;
inline constexpr int kMessageDeletedOnPeer = 499;
inline constexpr int kUnhandledError = 500;
inline constexpr int kUnsupportedAdminRevoke = 550;
inline constexpr int kUnsupportedLIDGroup = 551;
inline constexpr int kDBOperationFailed = 552;
}  // namespace nack

// Receipt types; an incoming type not listed here is passed on as it stands.
namespace receipt_type {
inline constexpr std::string_view kDelivered = "";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kReadSelf = "read-self";
inline constexpr std::string_view kPlayed = "played";
inline constexpr std::string_view kRetry = "retry";
}  // namespace receipt_type

// What a receipt says about messages this account sent; the event is the parsed receipt itself.
using Receipt = events::Receipt;

struct ParsedReceipts {
  std::vector<Receipt> receipts;
  // A group receipt that named no sender, split into one receipt per listed member. How the
  // event handlers take these does not decide the node's acknowledgement.
  bool grouped = false;
};

// The receipts that `node` stands for: one, or for a grouped group receipt one per listed user
// (users that do not parse are logged on `log` and skipped).
Result<ParsedReceipts> ParseReceipt(const Node& node, const OwnAddresses& own, const Logger& log);
// The receipts of one "participants" child of a grouped receipt: a copy of `receipt` per user
// child, with its time and sender, for the message the child's "key" names. A malformed child is
// logged and skipped.
std::vector<Receipt> GroupedReceipts(const Receipt& receipt, const Node& participants,
                                     const Logger& log);

// Bot JIDs and the phone-number JIDs the service knows them by in acknowledgements.
using BotJIDMap = std::map<JID, JID>;

// The "ack" for a node the service pushed; `error_code` 0 for none. Acks of messages carry no
// type, and name a bot recipient listed in `bots` by its phone number.
Node BuildAck(const Node& node, int error_code = 0, const BotJIDMap& bots = {});

// The acknowledgement of a node the service pushed. Without synchronous acks it leaves as soon as
// this is made, whatever the handling does. With them it leaves at Complete, after the handling,
// and only when no event handler refused the node and `ctx` is still live: the service then
// delivers a refused node again. `ctx` and `node` must outlive it.
class DeferredAck {
 public:
  using Send = std::function<void(const Context& ctx, const Node& ack)>;
  DeferredAck(const Context& ctx, const Node& node, bool synchronous, Send send);
  void Complete(bool refused, const Logger& log);

 private:
  const Context& ctx_;
  const Node& node_;
  const bool synchronous_;
  const Send send_;
};

// "id", "to", and "recipient" and "participant" as the answered node has them.
AttrMap BuildBaseReceipt(std::string_view message_id, const Node& node);

// Whether delivery receipts say the user is active. Thread-safe.
class ReceiptActivity {
 public:
  // Presence "available" makes them active and any other presence inactive, unless forced.
  void OnPresence(bool available);
  // Forces them active, or turns them inactive.
  void SetForceActive(bool active) { state_.store(active ? kForced : kInactive); }
  bool Active() const { return state_.load() != kInactive; }

 private:
  static constexpr std::uint32_t kInactive = 0, kAvailable = 1, kForced = 2;
  std::atomic<std::uint32_t> state_{kInactive};
};

// What handling a "receipt" node needs of the client.
struct ReceiptHooks {
  std::function<Result<void>(const Context& ctx, const Node& node)> send_node;
  // The event handlers: true when one of them failed.
  std::function<bool(const Event& event)> dispatch;
  // Answers a retry receipt; must not hold up the caller.
  std::function<void(const Receipt& receipt, const Node& node)> on_retry;
};

// Reports every receipt the node stands for, hands retry receipts on, and acknowledges the node
// as DeferredAck says. A node that does not parse is logged and still acknowledged.
void HandleReceiptNode(const Context& ctx, const Node& node, const OwnAddresses& own,
                       bool synchronous_ack, const ReceiptHooks& hooks, const Logger& log);

// The delivery receipt for a decrypted message.
Node BuildMessageReceipt(const MessageInfo& info, const Node& node, bool active);

// A read (or the given type's) receipt for messages of one chat. Fails without ids. "read" is
// sent as "read-self" in newsletters and when the user turned read receipts off.
Result<Node> BuildReadReceipt(const std::vector<std::string>& ids, Time timestamp, const JID& chat,
                              const JID& sender, std::optional<std::string_view> type,
                              bool read_receipts_off);

}  // namespace ostrel::tamsel
