#pragma once

// The user sync query: a list of users and a list of protocol nodes, each asking one kind of
// information about every listed user; the answer has one "user" node per answered user.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/bot_list.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

struct UsyncRequest {
  std::vector<JID> jids;  // asked without agent and device
  std::string mode;       // "query", "full"
  std::string context;    // "message", "interactive", "background"
  std::vector<Node> query;
  // Chooses the persona asked for each bot: the last entry with the bot's user part.
  std::vector<BotListInfo> bots;
};

// The answer's "list" node. A JID on another server than the user, LID and legacy user servers
// fails before anything is sent; a failed query is wrapped in "failed to send usync query".
Result<Node> Usync(Client& client, const Context& ctx, const UsyncRequest& request);

}  // namespace ostrel::tamsel
