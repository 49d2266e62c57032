#include "testing/fake_channel/fake_channel.h"

#include <fmt/core.h>

#include "base/text.h"

namespace ostrel::test {

using gateway::ConnectionStatus;

void FakeChannel::FailNext(std::string operation, std::string text) {
  const std::lock_guard lock(mutex_);
  failures_[std::move(operation)] = std::move(text);
}

void FakeChannel::Confirm() { status_ = ConnectionStatus::kConnected; }

std::vector<std::string> FakeChannel::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<gateway::SendMessageParams> FakeChannel::sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

Result<void> FakeChannel::Record(std::string_view operation, std::string details) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(details.empty() ? std::string(operation)
                                   : fmt::format("{} {}", operation, details));
  const auto failure = failures_.find(std::string(operation));
  if (failure == failures_.end()) return {};
  Error error(failure->second);
  failures_.erase(failure);
  return Fail(error);
}

Result<void> FakeChannel::ArchiveChat(const Context&, std::string_view chat, bool archive) {
  return Record("ArchiveChat", fmt::format("chat={} on={}", chat, archive));
}

Result<std::vector<gateway::ContactValidation>> FakeChannel::CheckIsOnPlatform(
    const Context&, const std::vector<std::string>& identifiers) {
  TRY(Record("CheckIsOnPlatform", Join(identifiers, ",")));
  std::vector<gateway::ContactValidation> results;
  for (const std::string& identifier : identifiers) {
    const bool known = !identifier.empty() && IsDigit(identifier.front());
    results.push_back({identifier, known, known ? identifier + "@s.whatsapp.net" : ""});
  }
  return results;
}

Result<void> FakeChannel::Connect(const Context&) {
  if (status_ == ConnectionStatus::kConnected) return Record("Connect", "");
  status_ = ConnectionStatus::kConnecting;
  if (auto recorded = Record("Connect", ""); !recorded) {
    status_ = ConnectionStatus::kDisconnected;
    return Fail(recorded.error().Wrap("failed to connect"));
  }
  if (connects_at_once) status_ = ConnectionStatus::kConnected;
  return {};
}

Result<void> FakeChannel::DeleteMessage(const Context&, std::string_view chat,
                                        std::string_view message_id) {
  return Record("DeleteMessage", fmt::format("chat={} id={}", chat, message_id));
}

Result<void> FakeChannel::Disconnect() {
  ++disconnects_;
  status_ = ConnectionStatus::kDisconnected;
  (void)Record("Disconnect", "");
  return {};
}

Result<void> FakeChannel::EditMessage(const Context&, std::string_view chat,
                                      std::string_view message_id, std::string_view text) {
  return Record("EditMessage", fmt::format("chat={} id={} text={}", chat, message_id, text));
}

std::string FakeChannel::GetDeviceID() const {
  return linked ? config_.owner_remote_id.empty() ? "5511999990000:1@s.whatsapp.net"
                                                  : config_.owner_remote_id
                : "";
}

Result<gateway::GroupInfo> FakeChannel::GetGroupInfo(const Context&, std::string_view group) {
  TRY(Record("GetGroupInfo", std::string(group)));
  return gateway::GroupInfo{.id = std::string(group), .name = "group"};
}

Result<std::optional<gateway::IndividualContactInfo>> FakeChannel::GetIndividualContactInfo(
    const Context&, std::string_view contact) {
  TRY(Record("GetIndividualContactInfo", std::string(contact)));
  return std::optional<gateway::IndividualContactInfo>();
}

std::string FakeChannel::GetOwnerRemoteID() const {
  if (!linked && status_ != ConnectionStatus::kConnected) return "";
  return config_.owner_remote_id.empty() ? "5511999990000@s.whatsapp.net" : config_.owner_remote_id;
}

Result<std::string> FakeChannel::GetProfilePicture(const Context&, std::string_view remote) {
  TRY(Record("GetProfilePicture", std::string(remote)));
  return std::string();
}

Result<gateway::Stream<gateway::QRCodeData>> FakeChannel::GetQRChannel(const Context&) {
  TRY(Record("GetQRChannel", ""));
  if (linked) return Fail(gateway::kErrAlreadyLinked);
  auto stream = std::make_shared<Queue<gateway::QRCodeData>>(10);
  for (const std::string& code : qr_codes) (void)stream->TryPush({code});
  stream->Close();
  return stream;
}

gateway::Stream<gateway::AvatarUpdate> FakeChannel::HydrateAvatars(
    const Context&, const std::vector<std::string>& remotes) {
  auto stream = std::make_shared<Queue<gateway::AvatarUpdate>>();
  for (const std::string& remote : remotes) (void)stream->TryPush({remote, ""});
  stream->Close();
  return stream;
}

bool FakeChannel::IsGroupJID(std::string_view remote) const {
  return remote.size() > 4 && remote.ends_with("@g.us");
}

Result<void> FakeChannel::Logout(const Context&) {
  TRY(Record("Logout", ""));
  linked = false;
  status_ = ConnectionStatus::kDisconnected;
  return {};
}

Result<void> FakeChannel::MarkChatRead(const Context&, std::string_view chat, bool read) {
  return Record("MarkChatRead", fmt::format("chat={} on={}", chat, read));
}

Result<void> FakeChannel::MuteChat(const Context&, std::string_view chat, bool mute,
                                   std::int64_t until_unix_millis) {
  return Record("MuteChat", fmt::format("chat={} on={} until={}", chat, mute, until_unix_millis));
}

Result<void> FakeChannel::PinChat(const Context&, std::string_view chat, bool pin) {
  return Record("PinChat", fmt::format("chat={} on={}", chat, pin));
}

std::string FakeChannel::ResolvePhoneJID(const Context&, std::string_view remote) {
  return std::string(remote);
}

Result<void> FakeChannel::SendChatPresence(const Context&, std::string_view chat,
                                           std::string_view state) {
  TRY(Record("SendChatPresence", fmt::format("chat={} state={}", chat, state)));
  if (state != "composing" && state != "recording" && state != "paused") {
    return Fail("unknown chat presence: {}", state);
  }
  return {};
}

Result<gateway::SendMessageResult> FakeChannel::SendMessage(
    const Context&, const gateway::SendMessageParams& params) {
  TRY(Record("SendMessage", fmt::format("to={} type={}", params.to, params.message_type)));
  if (params.to.contains('@') && !params.to.ends_with(".net") && !params.to.ends_with(".us") &&
      !params.to.ends_with("@broadcast")) {
    return Fail(Error(
        gateway::kErrInvalidRemoteId,
        fmt::format("{}: unknown server in {}", gateway::kErrInvalidRemoteId.text(), params.to)));
  }
  const std::lock_guard lock(mutex_);
  sent_.push_back(params);
  return gateway::SendMessageResult{.message_id = fmt::format("FAKE{:04}", ++sent_count_),
                                    .timestamp = 1'750'000'000};
}

Result<void> FakeChannel::SetPresence(const Context&, std::string_view presence) {
  TRY(Record("SetPresence", std::string(presence)));
  if (presence != "AVAILABLE" && presence != "UNAVAILABLE") {
    return Fail("unknown presence: {}", presence);
  }
  return {};
}

gateway::Stream<gateway::ContactSnapshot> FakeChannel::StreamContactSnapshot(const Context&) {
  auto stream = std::make_shared<Queue<gateway::ContactSnapshot>>();
  stream->Close();
  return stream;
}

Result<std::shared_ptr<gateway::Channel>> FakeChannelFactory::Create(
    const Uuid& channel_id, const gateway::ChannelConfig& config) {
  const std::lock_guard lock(mutex_);
  if (!failure_.empty()) return Fail(Error(failure_));
  auto channel = std::make_shared<FakeChannel>(channel_id, config);
  channel->linked = !config.owner_remote_id.empty();
  made_.emplace(channel_id, channel);
  ++created_;
  return channel;
}

Result<void> FakeChannelFactory::Close() {
  closed_ = true;
  return {};
}

void FakeChannelFactory::FailCreate(std::string text) {
  const std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::shared_ptr<FakeChannel> FakeChannelFactory::Latest(const Uuid& channel_id) const {
  const std::lock_guard lock(mutex_);
  const auto [first, last] = made_.equal_range(channel_id);
  return first == last ? nullptr : std::prev(last)->second;
}

int FakeChannelFactory::created() const {
  const std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace ostrel::test
