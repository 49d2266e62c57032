#pragma once

// The service's bots: the list of them, and each one's profile. Nothing is kept.
// Thread-safe; each call blocks until the answer or the end of the wait.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/usync.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

struct BotProfileCommand {
  std::string name;
  std::string description;
};

struct BotProfileInfo {
  JID jid;
  std::string name;
  std::string attributes;
  std::string description;
  std::string category;
  bool is_default = false;
  std::vector<std::string> prompts;  // each the emoji, a space and the text
  std::string persona_id;
  std::vector<BotProfileCommand> commands;
  std::string commands_description;
};

class Bots {
 public:
  explicit Bots(Client& client) : client_(client) {}

  // The bots of the list's "all" sections, in document order.
  Result<std::vector<BotListInfo>> GetBotListV2(const Context& ctx);
  // One profile per user node of the answer, in its order. A text the answer lacks is empty.
  Result<std::vector<BotProfileInfo>> GetBotProfiles(const Context& ctx,
                                                     const std::vector<BotListInfo>& bots);

 private:
  Client& client_;
};

}  // namespace ostrel::tamsel
