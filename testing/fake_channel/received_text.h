#pragma once

// The domain event of text number `n` received from `chat`, as a live channel reports it: message
// id "M<n>", sent at 1700000000 + n seconds. For tests and benchmarks that need a backlog.

#include <string>

#include "base/uuid.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {

DomainEventPtr ReceivedText(const Uuid& channel_id, const std::string& owner_id,
                            const std::string& chat, int n);

}  // namespace ostrel::gateway
