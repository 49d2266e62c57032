#pragma once

// Receipts and acknowledgements: reading what the service says happened to sent messages, and
// building the "ack" every pushed node needs and the receipts this client sends.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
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

// The receipts that `node` stands for: one, or for a grouped group receipt one per listed user
// (users that do not parse are logged on `log` and skipped).
Result<std::vector<Receipt>> ParseReceipt(const Node& node, const OwnAddresses& own,
                                          const Logger& log);

// The "ack" for a node the service pushed; `error_code` 0 for none. Acks of messages carry no
// type.
Node BuildAck(const Node& node, int error_code = 0);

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

// The delivery receipt for a decrypted message.
Node BuildMessageReceipt(const MessageInfo& info, const Node& node, bool active);

// A read (or the given type's) receipt for messages of one chat. Fails without ids. "read" is
// sent as "read-self" in newsletters and when the user turned read receipts off.
Result<Node> BuildReadReceipt(const std::vector<std::string>& ids, Time timestamp, const JID& chat,
                              const JID& sender, std::optional<std::string_view> type,
                              bool read_receipts_off);

}  // namespace ostrel::tamsel
