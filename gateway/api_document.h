#pragma once

// What the gateway's API document holds beyond its routes: what it says of itself, every error
// code, the unions of the events that reach listeners and the daemon, each event's payload with its
// variants by platform and kind, the content documents those carry, and the product's shared
// enumerations. All of it comes from the field lists and tables of the records themselves.

#include "gateway/http/openapi.h"

namespace ostrel::gateway {

ApiDocumentInfo GatewayDocumentInfo();

}  // namespace ostrel::gateway
