#include "tamsel/connection/internals.h"

namespace ostrel::tamsel {

Result<void> DangerousInternalClient::Connect(const Context& ctx) {
  return client_.LockedConnect(ctx, client_.OwnerDisconnects());
}

}  // namespace ostrel::tamsel
