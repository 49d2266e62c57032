#include "tamsel/connection/core_internals.h"

namespace ostrel::tamsel {

Result<void> CoreInternals::Connect(const Context& ctx) {
  return client_.LockedConnect(ctx, client_.OwnerDisconnects());
}

void CoreInternals::SetTransport(const DialSettings& transport, SetProxyOptions options) {
  const std::lock_guard lock(client_.settings_mutex_);
  if (!options.no_websocket) {
    client_.prelogin_dial_ = transport;
    if (!options.only_login) client_.websocket_dial_ = transport;
  }
  if (!options.no_media) client_.media_dial_ = transport;
}

void CoreInternals::Stop() {
  client_.Disconnect();
  client_.tasks_.Stop();
}

}  // namespace ostrel::tamsel
