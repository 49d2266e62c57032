#pragma once

// Identifiers of outgoing messages, which the sender chooses. Both generators keep no state and
// may be called from any thread at once.

#include <cstdint>
#include <string>

#include "base/time.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

using MessageID = std::string;
// The number that the service gives a newsletter message.
using MessageServerID = std::int64_t;

// "3EB0" and 18 upper-case hexadecimal digits: a digest of the time in seconds, the own user (when
// `own_id` is not empty) and 16 random bytes. Never fails, also before pairing.
MessageID GenerateMessageID(const JID& own_id, Time now = SystemClock().Now());

// The identifier of a Messenger-mode message: the time in milliseconds shifted left by 22 bits,
// with 22 random low bits. Later identifiers are larger.
std::int64_t GenerateFacebookMessageID(Time now = SystemClock().Now());

// The identifier a client gives its messages and requests: in Messenger mode the decimal text of
// GenerateFacebookMessageID, else GenerateMessageID.
MessageID GenerateClientMessageID(const JID& own_id, bool messenger_mode,
                                  Time now = SystemClock().Now());

}  // namespace ostrel::tamsel
