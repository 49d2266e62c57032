#pragma once

// What the account's components need of the client: sending nodes and queries, reporting events,
// and the device with its stores. A set of functions so that tests can stand in for the client.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"
#include "tamsel/connection/events.h"
#include "tamsel/store/device.h"
#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {

struct AccountLink {
  std::function<Result<void>(const Context& ctx, const Node& node)> send_node;
  std::function<Result<Node>(const Context& ctx, InfoQuery query)> send_iq;
  // True when one of the event handlers reported failure.
  std::function<bool(const Event& event)> dispatch;
  std::shared_ptr<Device> device;
  Logger log;
  // Whether the client logs in with Messenger credentials, asked at each use since the owner may
  // set that after building the client. Unset: never.
  std::function<bool()> messenger_mode;

  // The client's own; `client` must outlive the link.
  static AccountLink Of(Client& client);

  bool MessengerMode() const { return messenger_mode && messenger_mode(); }
  JID OwnID() const { return device ? device->GetJID() : JID{}; }
  OwnAddresses Own() const {
    return device ? OwnAddresses{device->GetJID(), device->GetLID()} : OwnAddresses{};
  }
};

}  // namespace ostrel::tamsel
