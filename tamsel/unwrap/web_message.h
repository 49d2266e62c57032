#pragma once

// The Message event's content, peeled from its wrappers, and the event rebuilt from a web
// message record (history, and the phone's answers to requests for messages this device could
// not decrypt).

#include <memory>

#include "base/error.h"
#include "tamsel/connection/events.h"
#include "tamsel/proto/forward.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// Starts over from `raw_message`, peels its wrappers into `Message` and sets their flags, clearing
// none. Running it again gives the same.
events::Message& UnwrapRaw(events::Message& event);

// The event of `record` in `chat`, or, when `chat` is empty, in the record's own chat. `own` is
// the client's JID, empty before pairing; a message from the account itself then fails with
// kErrNotLoggedIn. An edit comes out as the edited message's id with its new content.
Result<events::Message> ParseWebMessage(
    const JID& own, const JID& chat,
    std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> record);

}  // namespace ostrel::tamsel
