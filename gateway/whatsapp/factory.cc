#include "gateway/whatsapp/factory.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/log.h"
#include "gateway/whatsapp/jid_text.h"
#include "tamsel/store/client_payload.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace ostrel::gateway::whatsapp {

Result<tamsel::ServiceSettings> ServiceSettingsFromEnvironment() {
  tamsel::ServiceSettings service;
  service.cert_root_key = tamsel::WACertPubKey();
  if (std::string url = GetEnv("TAMSEL_SERVICE_URL"); !url.empty()) service.url = url;
  if (std::string key = GetEnv("TAMSEL_CERT_ROOT_KEY"); !key.empty()) {
    auto bytes = FromHex(key);
    if (!bytes || bytes->size() != service.cert_root_key.size()) {
      return Fail("TAMSEL_CERT_ROOT_KEY must be 32 bytes in hexadecimal");
    }
    std::copy(bytes->begin(), bytes->end(), service.cert_root_key.begin());
  }
  service.ca_file = GetEnv("TAMSEL_CA_FILE");
  return service;
}

TamselChannelFactory::TamselChannelFactory(TamselStore& store, tamsel::ServiceSettings service)
    : store_(store), service_(std::move(service)) {}

// The stored linked devices of the account that no other live channel runs on: exactly that
// address first, then the others of the same user in the store's order.
Result<std::vector<std::shared_ptr<tamsel::Device>>> TamselChannelFactory::FreeDevices(
    const Uuid& channel_id, std::string_view owner_remote_id) {
  TRY_ASSIGN(tamsel::JID jid, tamsel::ParseJID(owner_remote_id));
  std::vector<std::shared_ptr<tamsel::Device>> free;
  const auto take = [&](std::shared_ptr<tamsel::Device> device) {
    if (!device->HasID()) return;
    const std::string text = device->GetJID().String();
    if (devices_in_use_.UsedByOther(channel_id, text)) return;
    for (const auto& taken : free) {
      if (taken->GetJID().String() == text) return;
    }
    free.push_back(std::move(device));
  };
  TRY_ASSIGN(auto exact, store_.container->GetDevice({}, jid));
  if (exact) take(std::move(exact));
  const std::string target = StripDeviceSuffix(owner_remote_id);
  // A row that cannot be read hides only itself and the rows after it.
  const auto listed = store_.container->GetAllDevices({});
  if (!listed) {
    Log().Warn("failed to scan devices for JID fallback", {{"error", listed.error()}});
  }
  for (const auto& candidate : tamsel::sqlstore::DevicesRead(listed)) {
    if (candidate->HasID() && StripDeviceSuffix(candidate->GetJID().String()) == target) {
      take(candidate);
    }
  }
  return free;
}

// The first of the free devices; nothing when there is none.
Result<std::shared_ptr<tamsel::Device>> TamselChannelFactory::FindDevice(
    const Uuid& channel_id, std::string_view owner_remote_id) {
  TRY_ASSIGN(const auto free, FreeDevices(channel_id, owner_remote_id));
  if (free.empty()) return nullptr;
  const std::string text = free.front()->GetJID().String();
  if (text != owner_remote_id) {
    Log().Info("found device by user JID scan (legacy record)",
               {{"channelId", channel_id}, {"storedJID", owner_remote_id}, {"deviceJID", text}});
  }
  return free.front();
}

Result<bool> TamselChannelFactory::HasLinkedDevice(const Context& /*ctx*/, const Uuid& channel_id,
                                                   std::string_view owner_remote_id,
                                                   std::span<const std::string> claimants) {
  TRY_ASSIGN(const auto free, FreeDevices(channel_id, owner_remote_id));
  const std::string account = StripDeviceSuffix(owner_remote_id);
  const auto claimed = std::ranges::count_if(
      claimants, [&](const std::string& other) { return StripDeviceSuffix(other) == account; });
  return std::cmp_greater(free.size(), claimed);
}

Result<std::shared_ptr<Channel>> TamselChannelFactory::Create(const Uuid& channel_id,
                                                              const ChannelConfig& config) {
  std::shared_ptr<tamsel::Device> device;
  if (!config.owner_remote_id.empty()) {
    TRY_ASSIGN(device, FindDevice(channel_id, config.owner_remote_id));
    if (!device) {
      Log().Warn("device not found for JID, creating new device",
                 {{"channelId", channel_id}, {"jid", config.owner_remote_id}});
    }
  }
  if (!device) device = store_.container->NewDevice();
  auto channel =
      std::make_shared<TamselChannel>(channel_id, config, std::move(device),
                                      ChannelDeps{.container = store_.container,
                                                  .domain_events = repositories_.domain_events,
                                                  .messages = repositories_.messages,
                                                  .remotes = repositories_.remotes,
                                                  .uow = repositories_.uow,
                                                  .devices_in_use = &devices_in_use_,
                                                  .service = service_});
  if (config.owner_remote_id.empty()) {
    Log().Info("created tamsel channel", {{"channelId", channel_id}});
  } else {
    Log().Info("created tamsel channel from existing JID",
               {{"channelId", channel_id}, {"jid", config.owner_remote_id}});
  }
  return channel;
}

void SetLinkedDeviceProperties() {
  WACompanionReg::DeviceProps& props = tamsel::DevicePropsDefaults();
  props.set_platformtype(WACompanionReg::DeviceProps::CHROME);
  props.set_os("Quarro");
}

}  // namespace ostrel::gateway::whatsapp
