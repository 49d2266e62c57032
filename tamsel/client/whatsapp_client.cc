#include "tamsel/client/whatsapp_client.h"

#include "tamsel/client/dangerous_internals.h"

namespace ostrel::tamsel {

namespace {

std::unique_ptr<appstate::AppStateSync> NewAppStateSync(Client& core,
                                                        std::shared_ptr<Device> device,
                                                        const Logger& log, AppStateLinks links) {
  appstate::AppStateSync::Services services{
      .send_iq = [&core](const Context& ctx,
                         InfoQuery query) { return core.SendIQ(ctx, std::move(query)); },
      .dispatch =
          [&core](const appstate::AppStateEvent& event) {
            return std::visit([&core](const auto& record) { return core.DispatchEvent(record); },
                              event);
          },
      .download = std::move(links.download),
      .send_peer_message = std::move(links.send_peer_message)};
  return std::make_unique<appstate::AppStateSync>(std::move(device), log.Sub("AppState"),
                                                  std::move(services), links.options);
}

}  // namespace

WhatsAppClient::WhatsAppClient(std::shared_ptr<Device> device, Logger log, AppStateLinks app_state)
    : core_(std::make_unique<Client>(device, log)),
      app_state_(NewAppStateSync(*core_, device, log, std::move(app_state))) {}

DangerousInternalClient WhatsAppClient::DangerousInternals() {
  return DangerousInternalClient(*this);
}

}  // namespace ostrel::tamsel
