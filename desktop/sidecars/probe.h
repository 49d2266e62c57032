#pragma once

#include "base/context.h"
#include "desktop/sidecars/descriptor.h"
#include "desktop/sidecars/health_client.h"
#include "desktop/sidecars/supervision_monitor.h"

namespace ostrel::sidecars {

// One health call of the sidecar: Healthy for a decodable 200, Unhealthy for a failure that
// carries a status, Unreachable for any other, a time-out of `ctx` included.
ProbeOutcome Probe(const HealthClient& health, const Context& ctx, SidecarService service);

}  // namespace ostrel::sidecars
