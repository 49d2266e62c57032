#pragma once

// Makes the live WhatsApp channels: on the stored device that the channel records as its own, or
// on a fresh device to pair. A device that another live channel runs on, or that another channel
// records, is never given to a second.
//
// Where the service is, from the environment: TAMSEL_SERVICE_URL (the WebSocket URL),
// TAMSEL_CERT_ROOT_KEY (the root of the server's certificate chain, 64 hexadecimal digits) and
// TAMSEL_CA_FILE (certificates to trust besides the system's). Unset, the real service. How long a
// pairing may take, for tests that cannot wait the usual 180 seconds: TAMSEL_PAIRING_TIMEOUT, in
// seconds. How long received messages left unacknowledged are kept in hand before they are let
// go for a reconnection, for tests that cannot wait the usual 10 minutes:
// TAMSEL_REDELIVERY_GIVE_UP, in seconds.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "gateway/channel/channel_repository.h"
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
// The pairing time that the environment names, else 180 seconds; an error for one that is not a
// whole number of seconds above 0.
Result<Duration> PairingTimeoutFromEnvironment();
// The limits of the messages kept in hand that the environment names, else the client's own; an
// error for a give-up time that is not a whole number of seconds above 0.
Result<tamsel::Redelivery::Limits> RedeliveryLimitsFromEnvironment();

class TamselChannelFactory final : public ChannelFactory {
 public:
  struct Repositories {
    DomainEventRepository* domain_events = nullptr;
    MessageProjectionRepository* messages = nullptr;
    RemoteProjectionRepository* remotes = nullptr;
    // Where each channel's device is recorded.
    ChannelRepository* channels = nullptr;
    UnitOfWork* uow = nullptr;
  };

  // `store` must outlive the factory and every channel it makes.
  TamselChannelFactory(TamselStore& store, tamsel::ServiceSettings service,
                       Duration pairing_timeout = std::chrono::seconds(180),
                       tamsel::Redelivery::Limits redelivery = {});

  // The repositories exist only once the channel context is assembled, after the factory; set
  // them before the first Create.
  void SetRepositories(Repositories repositories) { repositories_ = repositories; }

  Result<std::shared_ptr<Channel>> Create(const Uuid& channel_id,
                                          const ChannelConfig& config) override;
  Result<std::vector<std::string>> LinkedDevices(const Context& ctx,
                                                 std::string_view owner_remote_id) override;
  // Tries what the live channels left to be stored until `ctx` ends; after it, nothing is tried
  // again.
  Result<void> Close(const Context& ctx) override;

 private:
  // The stored devices of the account with an identity: exactly that address first, then the
  // others in the store's order. A stored device that cannot be read fails the call when `whole`,
  // else it hides only itself and those after it.
  Result<std::vector<std::shared_ptr<tamsel::Device>>> AccountDevices(
      std::string_view owner_remote_id, bool whole);
  Result<std::shared_ptr<tamsel::Device>> OwnDevice(const Uuid& channel_id,
                                                    std::string_view device_id);
  Result<std::shared_ptr<tamsel::Device>> FreeDevice(const Uuid& channel_id,
                                                     std::string_view owner_remote_id);

  TamselStore& store_;
  const tamsel::ServiceSettings service_;
  const Duration pairing_timeout_;
  const tamsel::Redelivery::Limits redelivery_;
  // What each channel keeps from one live channel to the next, for the life of the process.
  std::shared_ptr<ChannelKeep> KeepOf(const Uuid& channel_id);

  Repositories repositories_;
  DevicesInUse devices_in_use_;
  std::mutex keeps_mutex_;
  std::map<Uuid, std::shared_ptr<ChannelKeep>> keeps_;  // guarded by keeps_mutex_
};

// Names the devices this process links, as the phone lists them: a browser platform and
// "Quarro". Call once, before any client exists.
void SetLinkedDeviceProperties();

}  // namespace ostrel::gateway::whatsapp
