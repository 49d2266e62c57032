#pragma once

// Makes the live WhatsApp channels: on the stored device of the channel's linked account, or on a
// fresh device to pair. A device that another live channel runs on is never given to a second.
//
// Where the service is, from the environment: TAMSEL_SERVICE_URL (the WebSocket URL),
// TAMSEL_CERT_ROOT_KEY (the root of the server's certificate chain, 64 hexadecimal digits) and
// TAMSEL_CA_FILE (certificates to trust besides the system's). Unset, the real service.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gateway/channel/message_repository.h"
#include "gateway/channel/port.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/whatsapp/channel.h"
#include "gateway/whatsapp/client_store.h"

namespace ostrel::gateway::whatsapp {

// The service settings that the environment names; an error for a root key that is not 32 bytes
// in hexadecimal.
Result<tamsel::ServiceSettings> ServiceSettingsFromEnvironment();

class TamselChannelFactory final : public ChannelFactory {
 public:
  struct Repositories {
    DomainEventRepository* domain_events = nullptr;
    MessageProjectionRepository* messages = nullptr;
    RemoteProjectionRepository* remotes = nullptr;
    UnitOfWork* uow = nullptr;
  };

  // `store` must outlive the factory and every channel it makes.
  TamselChannelFactory(TamselStore& store, tamsel::ServiceSettings service);

  // The repositories exist only once the channel context is assembled, after the factory; set
  // them before the first Create.
  void SetRepositories(Repositories repositories) { repositories_ = repositories; }

  Result<std::shared_ptr<Channel>> Create(const Uuid& channel_id,
                                          const ChannelConfig& config) override;
  // Whether a device that Create would take is left once each claimant of the same account has
  // taken one: a logout or an unlinking deletes a device. Where channels share an account, its
  // devices go to them in the order in which they are made.
  Result<bool> HasLinkedDevice(const Context& ctx, const Uuid& channel_id,
                               std::string_view owner_remote_id,
                               std::span<const std::string> claimants) override;

 private:
  Result<std::vector<std::shared_ptr<tamsel::Device>>> FreeDevices(
      const Uuid& channel_id, std::string_view owner_remote_id);
  Result<std::shared_ptr<tamsel::Device>> FindDevice(const Uuid& channel_id,
                                                     std::string_view owner_remote_id);

  TamselStore& store_;
  const tamsel::ServiceSettings service_;
  Repositories repositories_;
  DevicesInUse devices_in_use_;
};

// Names the devices this process links, as the phone lists them: a browser platform and
// "Quarro". Call once, before any client exists.
void SetLinkedDeviceProperties();

}  // namespace ostrel::gateway::whatsapp
