#pragma once

// The channel context's HTTP routes: one row per route, each a controller over one use case.
// Every route decodes and validates its record first, runs its use case under the request's
// context, and answers the output as JSON with the route's status, or the error body.

#include <vector>

#include "gateway/channel/usecases.h"
#include "gateway/core/mediator.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// The 37 routes of channels, remotes and messaging. The use cases must outlive them.
std::vector<ControllerPtr> NewChannelControllers(const ChannelUseCases& use_cases);

// The test-only route that raises "channel.gateway_connected" through the mediator, when
// `enabled`; otherwise none. Left out of the API document.
std::vector<ControllerPtr> NewTestIngressControllers(bool enabled, InternalMediator& mediator);

}  // namespace ostrel::gateway
