#pragma once

// The events of receiving: what the service says happened to the messages this account sent, and
// the messages that arrived but could not be read. Plain records; part of the client's Event set.

#include <string>
#include <vector>

#include "base/time.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel::events {

// When a newsletter message was first posted and last edited, as the service says.
struct NewsletterMessageMeta {
  Time edit_ts;
  Time original_ts;
};

// Messages this account sent were delivered, read, played or asked for again. A receipt for a
// group message that names no sender stands for one such event per listed member.
struct Receipt {
  // The chat, and the member or device the receipt comes from.
  MessageSource source;
  // The messages it covers, in the order the service listed them; never empty.
  std::vector<std::string> message_ids;
  Time timestamp;
  // Empty for a plain delivery, else "read", "played", "retry" or whatever the service sent.
  std::string type;
  // The "recipient" the receipt names, when it names one.
  JID message_sender;
};

// A message that arrived but could not be decrypted. Unless the failure was a bot answer's, the
// sender has been asked to encrypt it again, so the message may still arrive as a Message.
struct UndecryptableMessage {
  MessageInfo info;
  // The service itself holds no copy for this device: the phone has been asked to send it, or
  // (with a sender key missing) the sender has.
  bool is_unavailable = false;
  // The service's word for why it is unavailable, when it said.
  std::string unavailable_type;
  // "hide" when the sender asks not to show the failure (edits, reactions, votes).
  std::string decrypt_fail_mode;
};

}  // namespace ostrel::tamsel::events
