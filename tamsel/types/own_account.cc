#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {

bool IsOwnUser(const JID& jid, const OwnAddresses& own) {
  if (jid.User.empty()) return false;
  if (jid.Server == kUserServer || jid.Server == kHostedServer) return jid.User == own.id.User;
  if (jid.Server == kLidServer || jid.Server == kHostedLidServer) return jid.User == own.lid.User;
  return false;
}

bool IsBot(const JID& jid) { return jid.Server == kBotServer; }

}  // namespace ostrel::tamsel
