#pragma once

// The gateway as a process: assembles it, starts it, waits for a signal or the watchdog's
// request, and stops it within the budget. Returns the exit status: 0 after a clean stop, 1 when
// it cannot start or stop cleanly.

#include <memory>

#include "gateway/channel/port.h"

namespace ostrel::gateway {

// `factory` makes the live channels; without one, none can be made.
int RunGateway(std::unique_ptr<ChannelFactory> factory = nullptr);

}  // namespace ostrel::gateway
