#pragma once

// How an outgoing end-to-end message presents itself on its node: its type, media type, button
// type and edit attribute, all read from the message itself.

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/jid.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

// "reaction", "poll", "media" or "text", after following wrappers to the innermost message.
std::string GetTypeFromMessage(const WAWebProtobufsE2E::Message& message);
// "image", "ptt", "url" and the like, or empty when the message carries no media of a kind.
std::string GetMediaTypeFromMessage(const WAWebProtobufsE2E::Message& message);
// "buttons", "list" and the like, or empty.
std::string GetButtonTypeFromMessage(const WAWebProtobufsE2E::Message& message);
// The attributes of the "biz" child's node: only list messages (not templates) have some.
AttrMap GetButtonAttributes(const WAWebProtobufsE2E::Message& message);
// "1" for an edit, "7" for a revoke of one's own message or a removed reaction, "8" for an
// admin's revoke of someone else's, else empty.
std::string GetEditAttribute(const WAWebProtobufsE2E::Message& message);

// Children a send adds to its message node besides the encrypted ones.
struct MessageNodeExtras {
  std::optional<Node> bot;   // the copies for an inline bot
  std::optional<Node> meta;  // the request's meta information
  std::vector<Node> additional;
};

// The children of a message node, in the order the service expects: `first` (the participants,
// or the one "enc" of a retry answer), the device identity when given (a pre-key message is among
// them), a poll's kind, the extras, and the buttons.
std::vector<Node> GetMessageContent(Node first, const WAWebProtobufsE2E::Message& message,
                                    std::optional<Node> device_identity,
                                    const MessageNodeExtras& extras = {});

// The encoded message, and for every recipient but groups and newsletters also the copy that the
// account's own other devices get. A newsletter delete carries no message: both come back empty.
struct MarshaledMessage {
  std::string plaintext;
  std::optional<std::string> device_sent;
};
Result<MarshaledMessage> MarshalMessage(const JID& to, const WAWebProtobufsE2E::Message* message);

}  // namespace ostrel::tamsel
