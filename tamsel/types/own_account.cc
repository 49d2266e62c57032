#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {

bool IsOwnUser(const JID& jid, const OwnAddresses& own) {
  if (jid.user.empty()) return false;
  if (jid.server == kUserServer || jid.server == kHostedServer) return jid.user == own.id.user;
  if (jid.server == kLidServer || jid.server == kHostedLidServer) return jid.user == own.lid.user;
  return false;
}

bool IsBot(const JID& jid) { return jid.server == kBotServer; }

}  // namespace ostrel::tamsel
