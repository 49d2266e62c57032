#pragma once

// The adapter's reading of remote identifiers: a chat, sender or member is the text form of its
// address without device number, and a text without "@" is a phone number on the user server.

#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/channel/port.h"
#include "tamsel/types/jid.h"

namespace ostrel::gateway::whatsapp {

// A text without "@" becomes that user on the user server, unchecked; anything else must parse.
Result<tamsel::JID> ParseOrBuildJID(std::string_view text);
// As ParseOrBuildJID, for a remote id that a caller gave: a text that does not parse, or names no
// chat that a message can go to (a server the client does not send to, no user, a person that is
// not a number: "abc", "a@b", "@s.whatsapp.net"), fails with kErrInvalidRemoteId
// ("invalid remote_id: <why>"), which the use cases answer as such.
Result<tamsel::JID> ParseRemoteID(std::string_view text);

// "5511:12@x" -> "5511@x", "5511:12" -> "5511"; a ":" after the "@" stays ("a@b:c").
std::string StripDeviceSuffix(std::string_view jid);

}  // namespace ostrel::gateway::whatsapp
