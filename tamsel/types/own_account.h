#pragma once

// Which addresses belong to the account itself, and which are bots.

#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// The own device's phone-number JID and LID; either may be empty (before pairing, or before the
// LID is known).
struct OwnAddresses {
  JID id;
  JID lid;
};

// Whether `jid` names the account's own user: a phone-number address (plain or hosted) whose user
// is that of the own JID, or a LID address (plain or hosted) whose user is that of the own LID.
// A LID that happens to equal the own phone number is someone else, and an empty user never
// matches.
bool IsOwnUser(const JID& jid, const OwnAddresses& own);

// Whether `jid` addresses an AI bot: every address on the bot server.
bool IsBot(const JID& jid);

}  // namespace ostrel::tamsel
