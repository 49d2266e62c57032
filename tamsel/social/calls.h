#pragma once

// Call signalling. The client carries no calls: it acknowledges each "call" node, reports it as
// one event, and can refuse a call.
//
// Constructing a Calls registers the handler of "call" nodes in the client's handler table, where
// it stays for the client's life. Incoming nodes are handled on the client's node thread;
// RejectCall runs on the caller's.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

class Calls {
 public:
  // With `synchronous_ack` a call node is acknowledged once its event handlers have run, unless
  // the context ended first; otherwise before they run.
  explicit Calls(Client& client, bool synchronous_ack = false);

  // Dispatches exactly one call event for the node, by the tag of its one child, or
  // UnknownCallEvent for any other shape, and acknowledges the node.
  void HandleCallEvent(const Context& ctx, const Node& node);

  // Refuses the call `call_id` from `call_from`. Fails with kErrNotLoggedIn before pairing.
  Result<void> RejectCall(const Context& ctx, const JID& call_from, const std::string& call_id);

 private:
  Client& client_;
  const bool synchronous_ack_;
};

}  // namespace ostrel::tamsel
