#pragma once

// Who sees the account's status updates: the status privacy setting, and the recipients it gives.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

struct StatusPrivacy {
  // "contacts", "whitelist" or "blacklist".
  std::string type;
  std::vector<JID> list;
  bool is_default = false;
};

// What holds when the service has no setting: all contacts.
std::vector<StatusPrivacy> DefaultStatusPrivacy();

using SendInfoQuery = std::function<Result<Node>(const Context& ctx, InfoQuery query)>;

// The settings, the one in force first.
Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const Context& ctx,
                                                    const SendInfoQuery& send_iq);

// The recipients of a status update as the privacy setting in force has them: the allowed list,
// or the contacts with a name less the excluded ones. The sender adds the own account.
Result<std::vector<JID>> GetStatusBroadcastRecipients(const Context& ctx,
                                                      const SendInfoQuery& send_iq,
                                                      ContactStore& contacts);

}  // namespace ostrel::tamsel
