#pragma once

// The receiving side of message-application messages: a decrypted version-3 plaintext is a
// MessageTransport whose application payload is a Messenger-style MessageApplication (envelope
// version 2) or an Instagram-style transport payload (version 3). Franking data is carried, not
// checked.

#include <functional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/connection/events.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

// The event for `plaintext`, without its info and retry count. Any layer that does not decode,
// or comes at another version than its place expects, fails the whole message; `transport` is set
// as far as it was read.
Result<events::FBMessage> DecodeArmadillo(ByteView plaintext);

struct ArmadilloOutcome {
  // What the event handlers made of the message. Not taken, it is to come again: refused by a
  // handler, or not stored (by a handler, or a sender key it brought could not be stored).
  Handled handled = Handled::kTaken;
  bool protobuf_failed = false;  // the payload did not decode: no event was dispatched
};

struct ArmadilloHandlers {
  // What the event handlers made of the event.
  std::function<Handled(const Event&)> dispatch;
  // Processes a sender key that a group message brought; false when it could not be stored and
  // the message is to come again, so that it is not dispatched now.
  std::function<bool(const Context& ctx, const JID& chat, const JID& sender, ByteView skdm)>
      sender_key;
};

// The address a sender's group key is kept under: its LID when the message names one, the
// address it is looked up by when its group messages are decrypted.
JID SenderKeyAddress(const MessageSource& source);

// Decodes, processes a sender-key distribution message of a group chat (under SenderKeyAddress),
// and dispatches an FBMessage when there is a message or an application layer to report. A
// sender key that could not be stored leaves the message not stored, before anything is
// dispatched: it comes again, and is dispatched then, once.
ArmadilloOutcome HandleDecryptedArmadillo(const Context& ctx, const MessageInfo& info,
                                          ByteView plaintext, int retry_count,
                                          const ArmadilloHandlers& handlers, const Logger& log);

}  // namespace ostrel::tamsel
