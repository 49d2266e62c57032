#include "testing/fake_channel/fake_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace ostrel::gateway {
namespace {

// As a platform reads the chat a caller names: a text with "@" at either end is no address.
Result<void> CheckAddress(std::string_view remote) {
  if (remote.find('@') != std::string_view::npos &&
      (remote.starts_with('@') || remote.ends_with('@'))) {
    return Fail(kErrInvalidRemoteId, "invalid remote_id: {} is no address", remote);
  }
  return {};
}

}  // namespace

FakeChannel::FakeChannel(Uuid id, ChannelConfig config, FakeScript script)
    : id_(id),
      config_(std::move(config)),
      script_(std::move(script)),
      status_(ConnectionStatus::kDisconnected) {}

Result<void> FakeChannel::Call(const std::string& name, const std::string& arguments) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(arguments.empty() ? name : name + ":" + arguments);
  if (const auto found = script_.failures.find(name); found != script_.failures.end()) {
    return Fail(Error(found->second));
  }
  return {};
}

std::vector<std::string> FakeChannel::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<SendMessageParams> FakeChannel::sends() const {
  const std::lock_guard lock(mutex_);
  return sends_;
}

int FakeChannel::disconnects() const {
  const std::lock_guard lock(mutex_);
  return disconnects_;
}

void FakeChannel::SetStatus(ConnectionStatus status) {
  const std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeChannel::ClosePairing() {
  const std::lock_guard lock(mutex_);
  if (pairings_.empty()) return;
  for (const Stream<QRCodeData>& pairing : pairings_) pairing->Close();
  pairings_.clear();
  if (status_ == ConnectionStatus::kConnecting) status_ = ConnectionStatus::kDisconnected;
}

Result<void> FakeChannel::ArchiveChat(const Context&, std::string_view chat, bool archive) {
  TRY(Call("ArchiveChat", fmt::format("{},{}", chat, archive)));
  return CheckAddress(chat);
}

Result<std::vector<ContactValidation>> FakeChannel::CheckIsOnPlatform(
    const Context&, const std::vector<std::string>& identifiers) {
  TRY(Call("CheckIsOnPlatform", Join(identifiers, ",")));
  std::vector<ContactValidation> results;
  results.reserve(identifiers.size());
  for (const std::string& identifier : identifiers) {
    results.push_back({.identifier = identifier,
                       .is_on_platform = !identifier.empty() && identifier[0] != '0',
                       .platform_id = identifier + "@s.whatsapp.net"});
  }
  return results;
}

Result<void> FakeChannel::Connect(const Context& ctx) {
  TRY(Call("Connect"));
  bool unanswered = false;
  std::function<void()> on_connect;
  {
    const std::lock_guard lock(mutex_);
    unanswered = script_.connect_unanswered;
    on_connect = script_.on_connect;
  }
  if (on_connect) on_connect();
  if (unanswered) {
    TRY_PREFIX(ctx.Sleep(std::chrono::hours(1)), "failed to connect");
  }
  const std::lock_guard lock(mutex_);
  if (status_ != ConnectionStatus::kConnected) status_ = script_.status_after_connect;
  return {};
}

Result<void> FakeChannel::DeleteMessage(const Context&, std::string_view chat,
                                        std::string_view message_id) {
  TRY(Call("DeleteMessage", fmt::format("{},{}", chat, message_id)));
  return CheckAddress(chat);
}

Result<void> FakeChannel::Disconnect() {
  const std::lock_guard lock(mutex_);
  calls_.push_back("Disconnect");
  ++disconnects_;
  status_ = ConnectionStatus::kDisconnected;
  for (const Stream<QRCodeData>& pairing : pairings_) pairing->Close();
  pairings_.clear();
  return {};
}

Result<void> FakeChannel::EditMessage(const Context&, std::string_view chat,
                                      std::string_view message_id, std::string_view text) {
  TRY(Call("EditMessage", fmt::format("{},{},{}", chat, message_id, text)));
  return CheckAddress(chat);
}

std::string FakeChannel::GetDeviceID() const {
  const std::string owner = GetOwnerRemoteID();
  if (owner.empty()) return "";
  const std::size_t at = owner.find('@');
  return owner.substr(0, at) + ":1" + owner.substr(at);
}

Result<GroupInfo> FakeChannel::GetGroupInfo(const Context&, std::string_view group) {
  TRY(Call("GetGroupInfo", std::string(group)));
  return GroupInfo{.id = std::string(group), .name = "group"};
}

Result<std::optional<IndividualContactInfo>> FakeChannel::GetIndividualContactInfo(
    const Context&, std::string_view contact) {
  TRY(Call("GetIndividualContactInfo", std::string(contact)));
  return std::optional<IndividualContactInfo>();
}

std::string FakeChannel::GetOwnerRemoteID() const {
  const std::lock_guard lock(mutex_);
  if (logged_out_) return "";
  if (!config_.owner_remote_id.empty()) return config_.owner_remote_id;
  return status_ == ConnectionStatus::kConnected ? script_.owner_remote_id : std::string();
}

Result<std::string> FakeChannel::GetProfilePicture(const Context&, std::string_view remote) {
  TRY(Call("GetProfilePicture", std::string(remote)));
  return std::string();
}

Result<Stream<QRCodeData>> FakeChannel::GetQRChannel(const Context&) {
  TRY(Call("GetQRChannel"));
  const std::lock_guard lock(mutex_);
  if (script_.linked)
    return Fail(kErrAlreadyLoggedIn, "failed to get QR channel: already logged in");
  auto stream = std::make_shared<Queue<QRCodeData>>(10);
  for (const std::string& code : script_.qr_codes) stream->TryPush({code});
  if (!script_.keep_qr_open) {
    stream->Close();
    return stream;
  }
  // A pairing that stays open is under way, and joined by a second request, as a platform's.
  pairings_.push_back(stream);
  if (status_ == ConnectionStatus::kDisconnected) status_ = ConnectionStatus::kConnecting;
  return stream;
}

Stream<AvatarUpdate> FakeChannel::HydrateAvatars(const Context&,
                                                 const std::vector<std::string>& remotes) {
  auto stream = std::make_shared<Queue<AvatarUpdate>>();
  for (const std::string& remote : remotes) stream->TryPush({remote, ""});
  stream->Close();
  return stream;
}

bool FakeChannel::IsGroupJID(std::string_view remote) const {
  constexpr std::string_view kGroup = "@g.us";
  return remote.size() > 4 && remote.ends_with(kGroup);
}

Result<void> FakeChannel::Logout(const Context&) {
  TRY(Call("Logout"));
  const std::lock_guard lock(mutex_);
  status_ = ConnectionStatus::kDisconnected;
  logged_out_ = true;
  return {};
}

Result<void> FakeChannel::MarkChatRead(const Context&, std::string_view chat, bool read) {
  TRY(Call("MarkChatRead", fmt::format("{},{}", chat, read)));
  return CheckAddress(chat);
}

Result<void> FakeChannel::MuteChat(const Context&, std::string_view chat, bool mute,
                                   std::int64_t until) {
  TRY(Call("MuteChat", fmt::format("{},{},{}", chat, mute, until)));
  return CheckAddress(chat);
}

Result<void> FakeChannel::PinChat(const Context&, std::string_view chat, bool pin) {
  TRY(Call("PinChat", fmt::format("{},{}", chat, pin)));
  return CheckAddress(chat);
}

Result<void> FakeChannel::SendChatPresence(const Context&, std::string_view chat,
                                           std::string_view state) {
  TRY(Call("SendChatPresence", fmt::format("{},{}", chat, state)));
  TRY(CheckAddress(chat));
  if (state != "composing" && state != "recording" && state != "paused") {
    return Fail("unknown chat presence: {}", state);
  }
  return {};
}

Result<SendMessageResult> FakeChannel::SendMessage(const Context&, SendMessageParams params) {
  std::function<void()> on_send;
  {
    const std::lock_guard lock(mutex_);
    on_send = script_.on_send;
  }
  if (on_send) on_send();
  TRY(Call("SendMessage", params.to + "," + params.message_type));
  TRY(CheckAddress(params.to));
  const std::lock_guard lock(mutex_);
  sends_.push_back(std::move(params));
  return SendMessageResult{.message_id = fmt::format("FAKE{:04}", sends_.size()), .timestamp = 0};
}

Result<void> FakeChannel::SetPresence(const Context&, std::string_view presence) {
  TRY(Call("SetPresence", std::string(presence)));
  if (presence != "AVAILABLE" && presence != "UNAVAILABLE") {
    return Fail(kErrPresenceNotTaken, "unknown presence: {}", presence);
  }
  return {};
}

ConnectionStatus FakeChannel::Status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

Stream<ContactSnapshot> FakeChannel::StreamContactSnapshot(const Context&) {
  auto stream = std::make_shared<Queue<ContactSnapshot>>();
  stream->Close();
  return stream;
}

Result<std::shared_ptr<Channel>> FakeChannelFactory::Create(const Uuid& channel_id,
                                                            const ChannelConfig& config) {
  std::function<void(const Uuid&)> hook;
  {
    const std::lock_guard lock(mutex_);
    hook = on_create_;
  }
  if (hook) hook(channel_id);
  const std::lock_guard lock(mutex_);
  if (!create_failure_.empty()) return Fail(Error(create_failure_));
  auto channel = std::make_shared<FakeChannel>(channel_id, config, script_);
  channels_.push_back(channel);
  return channel;
}

void FakeChannelFactory::KeepLinkedDevice(std::string device_id) {
  const std::lock_guard lock(mutex_);
  linked_devices_.push_back(std::move(device_id));
}

void FakeChannelFactory::ForgetLinkedDevice(std::string_view device_id) {
  const std::lock_guard lock(mutex_);
  std::erase(linked_devices_, device_id);
}

Result<std::vector<std::string>> FakeChannelFactory::LinkedDevices(
    const Context& /*ctx*/, std::string_view owner_remote_id) {
  // The account of "user:device@server" is "user@server".
  const auto account = [](std::string_view jid) {
    const std::size_t colon = jid.find(':');
    const std::size_t at = jid.find('@');
    if (colon == std::string_view::npos || at == std::string_view::npos || colon > at) {
      return std::string(jid);
    }
    return std::string(jid.substr(0, colon)) + std::string(jid.substr(at));
  };
  std::function<void(std::string_view)> hook;
  {
    const std::lock_guard lock(mutex_);
    hook = on_linked_;
  }
  if (hook) hook(owner_remote_id);
  const std::lock_guard lock(mutex_);
  std::vector<std::string> devices;
  for (const std::string& device : linked_devices_) {
    if (device == owner_remote_id)
      devices.insert(devices.begin(), device);
    else if (account(device) == account(owner_remote_id))
      devices.push_back(device);
  }
  return devices;
}

void FakeChannelFactory::SetScript(FakeScript script) {
  const std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeChannelFactory::OnCreate(std::function<void(const Uuid&)> hook) {
  const std::lock_guard lock(mutex_);
  on_create_ = std::move(hook);
}

void FakeChannelFactory::OnLinkedDevices(std::function<void(std::string_view)> hook) {
  const std::lock_guard lock(mutex_);
  on_linked_ = std::move(hook);
}

void FakeChannelFactory::FailCreate(std::string text) {
  const std::lock_guard lock(mutex_);
  create_failure_ = std::move(text);
}

std::vector<std::shared_ptr<FakeChannel>> FakeChannelFactory::channels() const {
  const std::lock_guard lock(mutex_);
  return channels_;
}

std::shared_ptr<FakeChannel> FakeChannelFactory::Last() const {
  const std::lock_guard lock(mutex_);
  return channels_.empty() ? nullptr : channels_.back();
}

}  // namespace ostrel::gateway
