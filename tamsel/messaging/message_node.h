#pragma once

// Reading an incoming "message" (or "appdata") node, before anything in it is decrypted: who sent
// it, in which chat, when and under which id. Only the own addresses are consulted; nothing here
// touches the network or the stores.

#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {

// Fills `source` from the node's addressing attributes, as far as they parse, also when it fails.
// Fails with kErrNotLoggedIn when the own JID is empty, and with the collected attribute errors as
// one error list. Receipts parse without requiring the group participant; messages require it.
Result<void> ParseMessageSource(const Node& node, bool require_participant, const OwnAddresses& own,
                                MessageSource& source);

// The certificate carried as bytes by a "verified_name" node; nothing for other content.
Result<std::optional<VerifiedName>> ParseVerifiedNameContent(const Node& verified_name);

// The whole info of a message node. Missing or malformed "from", "participant", "id" or "t" fail
// the parse; problems in the "bot", "meta" and "verified_name" children are logged on `log` as
// warnings and keep what was parsed.
Result<MessageInfo> ParseMessageInfo(const Node& node, const OwnAddresses& own, const Logger& log);

// The bot edit of a "bot" child (or of its own "bot" child), filled as far as parsed.
Result<void> ParseMsgBotInfo(const Node& node, MsgBotInfo& info);
// The targets of a "meta" child (or of its own "meta" child), all optional.
Result<void> ParseMsgMetaInfo(const Node& node, MsgMetaInfo& info);

}  // namespace ostrel::tamsel
