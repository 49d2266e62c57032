#pragma once

// A live channel that talks to no platform: it records what it is asked, connects when told to,
// and fails where a test says so. Safe from any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/channel/port.h"

namespace ostrel::test {

class FakeChannel final : public gateway::Channel {
 public:
  FakeChannel(Uuid id, gateway::ChannelConfig config) : id_(id), config_(std::move(config)) {}

  // --- What a test arranges.
  // Connect goes straight to "CONNECTED" (else it stays "CONNECTING" until Confirm).
  std::atomic<bool> connects_at_once = true;
  // Whether the account is linked; GetQRChannel then refuses, as the platform does.
  std::atomic<bool> linked = false;
  // Operations by name ("SendMessage", "PinChat", ...) that fail with this text.
  void FailNext(std::string operation, std::string text);
  void Confirm();  // the platform confirms the connection
  // The pairing codes that GetQRChannel's stream gives, then it closes.
  std::vector<std::string> qr_codes = {"code-1"};

  // --- What a test reads: "PinChat chat=... on=1" and the like, in order.
  std::vector<std::string> calls() const;
  std::vector<gateway::SendMessageParams> sent() const;
  int disconnects() const { return disconnects_; }
  const gateway::ChannelConfig& config() const { return config_; }

  // --- The port.
  Result<void> ArchiveChat(const Context& ctx, std::string_view chat, bool archive) override;
  Result<std::vector<gateway::ContactValidation>> CheckIsOnPlatform(
      const Context& ctx, const std::vector<std::string>& identifiers) override;
  Result<void> Connect(const Context& ctx) override;
  Result<void> DeleteMessage(const Context& ctx, std::string_view chat,
                             std::string_view message_id) override;
  Result<void> Disconnect() override;
  Result<void> EditMessage(const Context& ctx, std::string_view chat, std::string_view message_id,
                           std::string_view text) override;
  Uuid GetChannelID() const override { return id_; }
  std::string GetDeviceID() const override;
  Result<gateway::GroupInfo> GetGroupInfo(const Context& ctx, std::string_view group) override;
  Result<std::optional<gateway::IndividualContactInfo>> GetIndividualContactInfo(
      const Context& ctx, std::string_view contact) override;
  std::string GetOwnerRemoteID() const override;
  Result<std::string> GetProfilePicture(const Context& ctx, std::string_view remote) override;
  Result<gateway::Stream<gateway::QRCodeData>> GetQRChannel(const Context& ctx) override;
  gateway::Stream<gateway::AvatarUpdate> HydrateAvatars(
      const Context& ctx, const std::vector<std::string>& remotes) override;
  bool IsGroupJID(std::string_view remote) const override;
  Result<void> Logout(const Context& ctx) override;
  Result<void> MarkChatRead(const Context& ctx, std::string_view chat, bool read) override;
  Result<void> MuteChat(const Context& ctx, std::string_view chat, bool mute,
                        std::int64_t until_unix_millis) override;
  Result<void> PinChat(const Context& ctx, std::string_view chat, bool pin) override;
  std::string ResolvePhoneJID(const Context& ctx, std::string_view remote) override;
  Result<void> SendChatPresence(const Context& ctx, std::string_view chat,
                                std::string_view state) override;
  Result<gateway::SendMessageResult> SendMessage(const Context& ctx,
                                                 const gateway::SendMessageParams& params) override;
  Result<void> SetPresence(const Context& ctx, std::string_view presence) override;
  gateway::ConnectionStatus Status() const override { return status_; }
  gateway::Stream<gateway::ContactSnapshot> StreamContactSnapshot(const Context& ctx) override;

 private:
  // Records the call; its failure when a test arranged one.
  Result<void> Record(std::string_view operation, std::string details);

  const Uuid id_;
  const gateway::ChannelConfig config_;
  std::atomic<gateway::ConnectionStatus> status_ = gateway::ConnectionStatus::kDisconnected;
  std::atomic<int> disconnects_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;                // guarded by mutex_
  std::vector<gateway::SendMessageParams> sent_;  // guarded by mutex_
  std::map<std::string, std::string> failures_;   // guarded by mutex_
  int sent_count_ = 0;                            // guarded by mutex_
};

// Makes FakeChannels and keeps every one it made, for the test to arrange and inspect.
class FakeChannelFactory final : public gateway::ChannelFactory {
 public:
  Result<std::shared_ptr<gateway::Channel>> Create(const Uuid& channel_id,
                                                   const gateway::ChannelConfig& config) override;
  Result<void> Close() override;

  // Create fails with this text while it is set.
  void FailCreate(std::string text);
  // The newest channel made for the identifier, or null.
  std::shared_ptr<FakeChannel> Latest(const Uuid& channel_id) const;
  int created() const;
  bool closed() const { return closed_; }

 private:
  mutable std::mutex mutex_;
  std::multimap<Uuid, std::shared_ptr<FakeChannel>> made_;  // guarded by mutex_
  std::string failure_;                                     // guarded by mutex_
  int created_ = 0;                                         // guarded by mutex_
  std::atomic<bool> closed_ = false;
};

}  // namespace ostrel::test
