#pragma once

// Tells the daemon of each message once, as "integration.channel_message.received", for a message
// received and for one the account sent alike. The event is written in the transaction that marks
// the message's row as told (`announced_at`), and only when the row had no mark: the first live
// delivery is told whether its row is new or a history batch wrote it before, while a delivery
// again of the same domain event (after a crash before it was marked handled, or a failed mark) or
// a new event for a message that the service delivered again finds the mark and publishes nothing,
// and no crash can fall between the mark and its event. Messages of the internal platform have no
// row: each of their deliveries is published.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/registry.h"
#include "gateway/core/events.h"
#include "gateway/core/external_mediator.h"

namespace ostrel::gateway {

class MessageAnnouncer {
 public:
  // The integration event of one message, ready to be staged.
  struct Prepared {
    IntegrationEventPtr event;
    bool received = true;  // else the account's own
    std::string channel_id;
    std::string message_id;
  };

  MessageAnnouncer(ExternalMediator& external, const ChannelRegistry& registry)
      : external_(external), registry_(registry) {}

  // The integration event of a "channel.message_received" or "channel.message_sent" event; a
  // payload that does not decode is an error. It asks the registry whether the chat is a group,
  // so call it before the transaction, which must not wait for the registry's lock.
  Result<Prepared> Prepare(const DomainEventI& message) const;
  // In the transaction that stores the message's row. A failure is logged and returned, and must
  // roll that transaction back.
  Result<void> Stage(const Context& tx, const Prepared& prepared) const;
  // After the commit.
  void Announce(const Context& ctx, const Prepared& prepared) const {
    external_.Announce(ctx, prepared.event);
  }

 private:
  ExternalMediator& external_;
  const ChannelRegistry& registry_;
};

}  // namespace ostrel::gateway
