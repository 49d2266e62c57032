#include "tamsel/account/account_link.h"

namespace ostrel::tamsel {

AccountLink AccountLink::Of(Client& client) {
  return {
      .send_node = [&client](const Context& ctx,
                             const Node& node) { return client.SendNode(ctx, node); },
      .send_iq = [&client](const Context& ctx,
                           InfoQuery query) { return client.SendIQ(ctx, std::move(query)); },
      .dispatch = [&client](const Event& event) { return client.DispatchEvent(event); },
      .device = client.Store(),
      .log = client.Log(),
      .messenger_mode = [&client] { return client.messenger_config.has_value(); },
  };
}

}  // namespace ostrel::tamsel
