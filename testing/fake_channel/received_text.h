#pragma once

// The domain event of text number `n` received from `chat`, as a live channel reports it: message
// id "M<n>", sent at 1700000000 + n seconds; and a data folder with a backlog of them. For tests
// and benchmarks that need a backlog.

#include <string>

#include "base/uuid.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {

DomainEventPtr ReceivedText(const Uuid& channel_id, const std::string& owner_id,
                            const std::string& chat, int n);

// Makes the gateway's database in `data_dir` as a gateway left it: one channel of `owner_id`,
// linked to an account and stored CONNECTED (or DISCONNECTED, so that no start reconnects it), its
// chat `chat`, and texts 0 to `count - 1` from it waiting on the lane, saved in one transaction.
// Gives the channel's id.
Uuid SeedBacklog(const std::string& data_dir, const std::string& owner_id, const std::string& chat,
                 int count, bool connected);

}  // namespace ostrel::gateway
