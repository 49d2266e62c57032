#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::tamsel {

// Checks the chain the server presents in the handshake: an intermediate signed by `root`, a leaf
// signed by the intermediate and certifying `server_static`, both valid at `now`.
Result<void> VerifyServerCert(ByteView chain, ByteView server_static, const ByteArray<32>& root,
                              Time now);

}  // namespace ostrel::tamsel
