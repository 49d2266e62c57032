#include "tamsel/connection/core_internals.h"

namespace ostrel::tamsel {

Result<void> CoreInternals::Connect(const Context& ctx) {
  return client_.LockedConnect(ctx, client_.OwnerDisconnects());
}

}  // namespace ostrel::tamsel
