#pragma once

// A device on the far side of the service, for the sandbox: it encrypts messages to a client's
// device as another device would, from the keys that the client uploaded to the sandbox, and
// delivers them as the service does. The account's phone sends its protocol messages through
// one; a group member sends group messages through another.

#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/signal/memory_store.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace ostrel::sandbox {

class PeerDevice {
 public:
  // A fresh identity for the device at `address`.
  explicit PeerDevice(JID address);

  const JID& address() const { return address_; }

  // A message of this device to the client's device `to`, which logged in on `session`. The
  // session with it starts from the signed pre-key it uploaded there, so until it answers, the
  // messages are pre-key messages. `extra` adds to the node's attributes ("category").
  Result<Node> DirectMessage(const Context& ctx, const Session& session, const JID& to,
                             const WAWebProtobufsE2E::Message& message, const std::string& id,
                             const tamsel::AttrMap& extra = {});

  // A message of this device in `group`, encrypted once with its sender key. The first one for a
  // group also carries the key's distribution to `to`, inside a message of their own session.
  Result<Node> GroupMessage(const Context& ctx, const Session& session, const JID& to,
                            const JID& group, const WAWebProtobufsE2E::Message& message,
                            const std::string& id);

 private:
  // The "enc" node of `plaintext`, padded, for `to`.
  Result<Node> Encrypt(const Context& ctx, const Session& session, const JID& to,
                       const WAWebProtobufsE2E::Message& message);

  const JID address_;
  signal::MemoryStore store_;
  std::mutex mutex_;                 // one encryption at a time
  std::set<std::string> announced_;  // guarded by mutex_; groups whose key went out
};

}  // namespace ostrel::sandbox
