#pragma once

// What a caller may hand to one send, and what the send gives back.

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

// How long a send waits for the server's acknowledgement when the caller gives no time-out.
inline constexpr Duration kDefaultSendTimeout = 75s;

// The optional parameters of one send.
struct SendRequestExtra {
  // Generated when empty.
  MessageID id;
  // When set, the message also goes to this bot as an inline invocation; it must be a bot JID.
  JID inline_bot_jid;
  // A protocol message for the account's own devices: device JIDs are allowed as recipients and
  // the message is not remembered for retries.
  bool peer = false;
  // 0 is kDefaultSendTimeout; a negative value waits until the caller's context ends.
  Duration timeout{};
  // The handle of uploaded newsletter media.
  std::string media_handle;
  std::optional<MsgMetaInfo> meta;
  std::optional<std::vector<Node>> additional_nodes;
};

// How long each phase of one send took.
struct MessageDebugTimings {
  Duration lid_fetch{};
  Duration queue{};
  Duration marshal{};
  Duration get_participants{};
  Duration get_devices{};
  Duration group_encrypt{};
  Duration peer_encrypt{};
  Duration send{};
  Duration resp{};
  Duration retry{};

  // One attribute per phase, in the order above. The phases that only some sends have
  // (lid_fetch, get_participants, group_encrypt, retry) are left out when zero.
  std::vector<LogAttribute> LogAttributes() const;
};

// What a send returns, also together with an error: filled as far as the send got, so the id is
// there as soon as it is fixed and the acknowledgement's fields stay when it carries an error.
struct SendResponse {
  // The acknowledgement's "t"; the zero time when the send did not get that far.
  Time timestamp;
  MessageID id;
  // Set for newsletter messages; 0 otherwise.
  MessageServerID server_id = 0;
  MessageDebugTimings debug_timings;
  // The own identity the message went out as: the own device JID or the own LID.
  JID sender;
};

}  // namespace ostrel::tamsel
