#include "gateway/whatsapp/factory.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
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

namespace {

// A whole number of seconds above 0 that the environment names under `name`, else `fallback`.
Result<Duration> SecondsFromEnvironment(const char* name, Duration fallback) {
  const std::string text = GetEnv(name);
  if (text.empty()) return fallback;
  const std::optional<std::uint32_t> seconds = ParseInt<std::uint32_t>(text);
  if (!seconds || *seconds == 0) {
    return Fail("{} must be a whole number of seconds above 0", name);
  }
  return Duration(std::chrono::seconds(*seconds));
}

}  // namespace

Result<Duration> PairingTimeoutFromEnvironment() {
  return SecondsFromEnvironment("TAMSEL_PAIRING_TIMEOUT", Duration(std::chrono::seconds(180)));
}

Result<tamsel::Redelivery::Limits> RedeliveryLimitsFromEnvironment() {
  tamsel::Redelivery::Limits limits;
  TRY_ASSIGN(limits.give_up_after,
             SecondsFromEnvironment("TAMSEL_REDELIVERY_GIVE_UP", limits.give_up_after));
  return limits;
}

TamselChannelFactory::TamselChannelFactory(TamselStore& store, tamsel::ServiceSettings service,
                                           Duration pairing_timeout,
                                           tamsel::Redelivery::Limits redelivery)
    : store_(store),
      service_(std::move(service)),
      pairing_timeout_(pairing_timeout),
      redelivery_(redelivery) {}

Result<std::vector<std::shared_ptr<tamsel::Device>>> TamselChannelFactory::AccountDevices(
    std::string_view owner_remote_id, bool whole) {
  TRY_ASSIGN(tamsel::JID jid, tamsel::ParseJID(owner_remote_id));
  std::vector<std::shared_ptr<tamsel::Device>> devices;
  const auto take = [&](std::shared_ptr<tamsel::Device> device) {
    if (!device->HasID()) return;
    const std::string text = device->GetJID().String();
    for (const auto& taken : devices) {
      if (taken->GetJID().String() == text) return;
    }
    devices.push_back(std::move(device));
  };
  TRY_ASSIGN(auto exact, store_.container->GetDevice({}, jid));
  if (exact) take(std::move(exact));
  const std::string target = StripDeviceSuffix(owner_remote_id);
  // A row that cannot be read hides only itself and the rows after it.
  const auto listed = store_.container->GetAllDevices({});
  if (!listed) {
    if (whole) return Fail(listed.error().Wrap("scan devices"));
    Log().Warn("failed to scan devices for JID fallback", {{"error", listed.error()}});
  }
  for (const auto& candidate : tamsel::sqlstore::DevicesRead(listed)) {
    if (candidate->HasID() && StripDeviceSuffix(candidate->GetJID().String()) == target) {
      take(candidate);
    }
  }
  return devices;
}

Result<std::vector<std::string>> TamselChannelFactory::LinkedDevices(
    const Context& /*ctx*/, std::string_view owner_remote_id) {
  // What start-up stores from this list (a device adopted, or none left to run on) must not come
  // of rows it could not read.
  TRY_ASSIGN(const auto devices, AccountDevices(owner_remote_id, /*whole=*/true));
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& device : devices) texts.push_back(device->GetJID().String());
  return texts;
}

// The stored device with exactly that address, unless another live channel runs on it; nothing
// when there is none.
Result<std::shared_ptr<tamsel::Device>> TamselChannelFactory::OwnDevice(
    const Uuid& channel_id, std::string_view device_id) {
  TRY_ASSIGN(tamsel::JID jid, tamsel::ParseJID(device_id));
  TRY_ASSIGN(auto device, store_.container->GetDevice({}, jid));
  if (!device || !device->HasID() || device->GetJID().String() != device_id ||
      devices_in_use_.UsedByOther(channel_id, std::string(device_id))) {
    return nullptr;
  }
  return device;
}

// For a channel that has not recorded its device: the device of its account that no other live
// channel runs on and no other channel records, when exactly one is; nothing otherwise, since of
// several (a deleted channel's device stays in the store) its own cannot be told.
Result<std::shared_ptr<tamsel::Device>> TamselChannelFactory::FreeDevice(
    const Uuid& channel_id, std::string_view owner_remote_id) {
  TRY_ASSIGN(const auto devices, AccountDevices(owner_remote_id, /*whole=*/false));
  std::vector<std::string> recorded;
  if (repositories_.channels != nullptr) {
    TRY_ASSIGN(recorded, repositories_.channels->FindDevices({}));
  }
  const bool names_device = StripDeviceSuffix(owner_remote_id) != owner_remote_id;
  std::shared_ptr<tamsel::Device> free;
  for (const auto& device : devices) {
    const std::string text = device->GetJID().String();
    if (devices_in_use_.UsedByOther(channel_id, text) ||
        std::ranges::find(recorded, text) != recorded.end()) {
      continue;
    }
    // An address with its device number fits that device alone.
    if (names_device && text != owner_remote_id) continue;
    if (free != nullptr) {
      Log().Warn("more than one device of the account fits: none is taken",
                 {{"channelId", channel_id}, {"storedJID", owner_remote_id}});
      return nullptr;
    }
    free = device;
  }
  if (free != nullptr && free->GetJID().String() != owner_remote_id) {
    Log().Info("found device by user JID scan (legacy record)",
               {{"channelId", channel_id},
                {"storedJID", owner_remote_id},
                {"deviceJID", free->GetJID().String()}});
  }
  return free;
}

std::shared_ptr<ChannelKeep> TamselChannelFactory::KeepOf(const Uuid& channel_id) {
  const std::lock_guard lock(keeps_mutex_);
  std::shared_ptr<ChannelKeep>& keep = keeps_[channel_id];
  if (keep == nullptr) {
    keep = std::make_shared<ChannelKeep>(Log(), channel_id.String(),
                                         ChannelDeps().store_retry_interval);
  }
  return keep;
}

Result<void> TamselChannelFactory::Close(const Context& ctx) {
  std::vector<std::shared_ptr<ChannelKeep>> keeps;
  {
    const std::lock_guard lock(keeps_mutex_);
    for (const auto& [id, keep] : keeps_) keeps.push_back(keep);
  }
  // Side by side, so that one channel's writes that never go in do not use up the others' time.
  TaskGroup flushes;
  for (const auto& keep : keeps) {
    const auto flush = [keep, &ctx](const Context&) { keep->writes().Flush(ctx); };
    if (!flushes.Spawn("kept writes flush", flush)) flush({});
  }
  flushes.Join();
  return {};
}

Result<std::shared_ptr<Channel>> TamselChannelFactory::Create(const Uuid& channel_id,
                                                              const ChannelConfig& row) {
  std::shared_ptr<ChannelKeep> keep = KeepOf(channel_id);
  ChannelConfig config = row;
  // A device that an earlier live channel of this id recorded is the row's from now on, also when
  // its record still waits to be stored.
  if (std::optional<std::string> kept = keep->Device()) config.device_id = std::move(kept);
  std::shared_ptr<tamsel::Device> device;
  // The device the channel's row records, else (a row written before devices were recorded) one
  // of its account's; a channel whose device is gone pairs again.
  const std::string wanted = config.device_id.value_or(config.owner_remote_id);
  if (config.device_id && !config.device_id->empty()) {
    TRY_ASSIGN(device, OwnDevice(channel_id, *config.device_id));
  } else if (!config.device_id && !config.owner_remote_id.empty()) {
    TRY_ASSIGN(device, FreeDevice(channel_id, config.owner_remote_id));
  }
  if (!device && !wanted.empty()) {
    Log().Warn("device not found for JID, creating new device",
               {{"channelId", channel_id}, {"jid", wanted}});
  }
  if (!device) device = store_.container->NewDevice();
  auto channel =
      std::make_shared<TamselChannel>(channel_id, config, std::move(device),
                                      ChannelDeps{.container = store_.container,
                                                  .domain_events = repositories_.domain_events,
                                                  .messages = repositories_.messages,
                                                  .remotes = repositories_.remotes,
                                                  .channels = repositories_.channels,
                                                  .uow = repositories_.uow,
                                                  .devices_in_use = &devices_in_use_,
                                                  .service = service_,
                                                  .pairing_timeout = pairing_timeout_,
                                                  .redelivery = redelivery_,
                                                  .keep = std::move(keep)});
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
