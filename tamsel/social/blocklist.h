#pragma once

// The account's blocked contacts, as the service holds them. No copy is kept: every call asks.
// Thread-safe; each call blocks until the answer or the end of the wait.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

// "block" or "unblock", passed through as the service names it.
using BlocklistChangeAction = std::string;

struct Blocklist {
  std::string dhash;
  std::vector<JID> jids;  // in the order of the answer
};

class Blocking {
 public:
  explicit Blocking(Client& client) : client_(client) {}

  Result<Blocklist> GetBlocklist(const Context& ctx);
  // Blocks or unblocks `jid`; returns the list as it stands afterwards.
  Result<Blocklist> UpdateBlocklist(const Context& ctx, const JID& jid,
                                    const BlocklistChangeAction& action);
  // Reads a "list" node. A child without a JID in "jid" is skipped with a debug line, whatever
  // its tag; the rest still count.
  Blocklist ParseBlocklist(const Node& list) const;

 private:
  Client& client_;
};

}  // namespace ostrel::tamsel
