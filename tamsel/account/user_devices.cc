#include "tamsel/account/user_devices.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/types/own_account.h"
#include "tamsel/types/participant_hash.h"

namespace ostrel::tamsel {
namespace {

// The "user" children of an answer that name their user, each with its "devices" node (or the
// user node itself, which lists no devices).
template <typename Visit>
void ForEachAnsweredUser(const Node& list, Visit visit) {
  for (const Node& user : list.GetChildren()) {
    if (user.tag != "user") continue;
    const auto jid = user.attrs.find("jid");
    const JID* value = jid == user.attrs.end() ? nullptr : std::get_if<JID>(&jid->second);
    if (value == nullptr) continue;
    const auto [devices, found] = user.GetOptionalChildByTag({"devices"});
    visit(*value, found ? *devices : user);
  }
}

JID DeviceOf(const JID& user, std::int64_t id) {
  JID device = user;
  device.device = static_cast<std::uint16_t>(id);
  return device;
}

}  // namespace

std::vector<JID> ParseDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> result;
  if (devices.tag != "devices") return result;
  const auto [list, found] = devices.GetOptionalChildByTag({"device-list"});
  if (!found) return result;
  for (const Node& child : list->GetChildren()) {
    AttrUtility attrs(child.attrs);
    const auto [id, has_id] = attrs.GetInt64("id", true);
    const bool hosted = attrs.OptionalBool("is_hosted");
    if (child.tag != "device" || !has_id) continue;
    JID device = DeviceOf(user, id);
    if (hosted) {
      device.server = std::string(user.server == kLidServer ? kHostedLidServer : kHostedServer);
    }
    result.push_back(std::move(device));
  }
  return result;
}

DeviceCache ParseFBDeviceList(const JID& user, const Node& devices) {
  DeviceCache cache;
  for (const Node& child : devices.GetChildren()) {
    if (child.tag != "device") continue;
    AttrUtility attrs(child.attrs);
    const auto [id, has_id] = attrs.GetInt64("id", true);
    if (has_id) cache.devices.push_back(DeviceOf(user, id));
  }
  cache.dhash = AttrUtility(devices.attrs).OptionalString("dhash");
  return cache;
}

UserDevices::UserDevices(QuerySender sender) : sender_(std::move(sender)) {}

Result<std::vector<JID>> UserDevices::GetUserDevices(const Context& ctx,
                                                     const std::vector<JID>& users) {
  const std::lock_guard lock(mutex_);
  std::vector<JID> result;
  std::vector<JID> to_sync;
  std::vector<JID> messenger;
  for (const JID& user : users) {
    if (const auto cached = cache_.find(user);
        cached != cache_.end() && !cached->second.devices.empty()) {
      result.insert(result.end(), cached->second.devices.begin(), cached->second.devices.end());
    } else if (user.server == kMessengerServer) {
      messenger.push_back(user);
    } else if (IsBot(user)) {
      result.push_back(user);
    } else {
      to_sync.push_back(user);
    }
  }

  if (!to_sync.empty()) {
    std::vector<Node> query;
    query.push_back(MakeNode("devices", {{"version", std::string("2")}}));
    TRY_ASSIGN(const Node list, Usync(ctx, sender_, to_sync, "query", "message", std::move(query)));
    ForEachAnsweredUser(list, [&](const JID& user, const Node& devices_node) {
      std::vector<JID> devices = ParseDeviceList(user, devices_node);
      std::string hash = ParticipantListHashV2(devices);
      result.insert(result.end(), devices.begin(), devices.end());
      cache_.insert_or_assign(user, DeviceCache{std::move(devices), std::move(hash)});
    });
  }
  if (!messenger.empty()) {
    TRY_ASSIGN(const std::vector<JID> devices, GetFBIDDevices(ctx, messenger));
    result.insert(result.end(), devices.begin(), devices.end());
  }
  return result;
}

Result<std::vector<JID>> UserDevices::GetFBIDDevices(const Context& ctx,
                                                     const std::vector<JID>& users) {
  std::vector<JID> result;
  for (std::size_t start = 0; start < users.size(); start += kMessengerBatch) {
    const std::size_t end = std::min(users.size(), start + kMessengerBatch);
    TRY_ASSIGN(const Node list,
               GetFBIDDevicesInternal(
                   ctx, std::vector<JID>(users.begin() + static_cast<std::ptrdiff_t>(start),
                                         users.begin() + static_cast<std::ptrdiff_t>(end))));
    ForEachAnsweredUser(list, [&](const JID& user, const Node& devices_node) {
      DeviceCache cache = ParseFBDeviceList(user, devices_node);
      result.insert(result.end(), cache.devices.begin(), cache.devices.end());
      cache_.insert_or_assign(user, std::move(cache));
    });
  }
  return result;
}

Result<Node> UserDevices::GetFBIDDevicesInternal(const Context& ctx,
                                                 const std::vector<JID>& users) const {
  std::vector<Node> children;
  for (const JID& user : users) children.push_back(MakeNode("user", {{"jid", user}}));
  TRY_ASSIGN_PREFIX(
      Node answer,
      sender_.send_iq(
          ctx, InfoQuery{.xmlns = "fbid:devices",
                         .type = "get",
                         .to = kServerJID,
                         .content = std::vector<Node>{MakeNode("users", {}, std::move(children))}}),
      "failed to send usync query");
  const auto [list, found] = answer.GetOptionalChildByTag({"users"});
  if (!found) return Fail(MakeElementMissingError("users", "response to fbid devices query"));
  return *list;
}

std::optional<DeviceCache> UserDevices::Get(const JID& user) const {
  const std::lock_guard lock(mutex_);
  const auto found = cache_.find(user);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

void UserDevices::Put(const JID& user, DeviceCache devices) {
  const std::lock_guard lock(mutex_);
  cache_.insert_or_assign(user, std::move(devices));
}

void UserDevices::Forget(const JID& user) {
  const std::lock_guard lock(mutex_);
  cache_.erase(user);
}

}  // namespace ostrel::tamsel
