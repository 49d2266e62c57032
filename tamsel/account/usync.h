#pragma once

// The user sync query: one request naming users and the kinds of information wanted about each,
// answered with one node per user. Shared by every lookup of users.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"
#include "tamsel/types/bot_list.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// Sends info queries and names requests: the client, or a stand-in in tests.
struct QuerySender {
  std::function<Result<Node>(const Context& ctx, InfoQuery query)> send_iq;
  std::function<std::string()> generate_request_id;

  // The client's own.
  static QuerySender Of(Client& client);
};

struct UsyncQueryExtras {
  std::vector<BotListInfo> bot_list_info;
};

// Asks about `jids` (agent and device dropped) with the protocol nodes of `query`; returns the
// answer's "list" node. Only phone-number, LID and legacy users can be asked about; any other
// server fails before anything is sent.
Result<Node> Usync(const Context& ctx, const QuerySender& sender, const std::vector<JID>& jids,
                   std::string_view mode, std::string_view context, std::vector<Node> query,
                   const UsyncQueryExtras* extras = nullptr);

}  // namespace ostrel::tamsel
