#pragma once

// The content document: the compact JSON object under which every message is stored in the
// messages table and carried by the message events, together with its message type.
//
// Two producers write it. The received side reads an end-to-end message (incoming, sent from
// another of the account's devices, or from history) and writes every object with its keys in
// ascending byte order. The sent side records what the gateway itself sent, from the send
// request, in the fixed field order of the records below. Both use the same outer key per kind
// and the same inner keys where both carry a value. Text from peers that is not valid UTF-8 is
// written with U+FFFD in its place; a coordinate that is not finite is left out.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/channel/port.h"
#include "tamsel/proto/forward.h"

namespace ostrel::gateway::whatsapp {

// Types that never reach an event or a row: a protocol message, and no content or a kind the
// gateway does not cover (lists, buttons, contact arrays, wrapped messages...).
inline constexpr std::string_view kContentProtocol = "protocol";
inline constexpr std::string_view kContentUnknown = "unknown";

struct MessageContent {
  std::string type;                     // a message type, or one of the two markers above
  std::optional<std::string> document;  // none for the markers
};

// The received side; `message` may be null. Never fails.
MessageContent ExtractMessageContent(const WAWebProtobufsE2E::Message* message);

// The text before the first "@", or all of it; a device part such as ":3" stays.
std::string StripJIDServer(std::string_view address);

// The sent side: the document stored for a message that the gateway sent. `message_type` picks
// the kind of a generic media request. A forward records `forwarded_text`, the text it carried.
Result<std::string> BuildPersistContent(std::string_view message_type, const SendContent& content,
                                        std::string_view forwarded_text = {});

}  // namespace ostrel::gateway::whatsapp
