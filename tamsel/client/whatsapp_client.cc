#include "tamsel/client/whatsapp_client.h"

#include "tamsel/client/dangerous_internals.h"

namespace ostrel::tamsel {

WhatsAppClient::WhatsAppClient(std::shared_ptr<Device> device, Logger log)
    : core_(std::make_unique<Client>(std::move(device), std::move(log))) {}

DangerousInternalClient WhatsAppClient::DangerousInternals() {
  return DangerousInternalClient(*this);
}

}  // namespace ostrel::tamsel
