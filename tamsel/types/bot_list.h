#pragma once

#include <string>

#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// One bot of the service's bot list, and the persona asked of it.
struct BotListInfo {
  JID bot_jid;
  std::string persona_id;
};

}  // namespace ostrel::tamsel
