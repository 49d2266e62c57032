#pragma once

// A live channel that talks to no platform: it records every call, answers as its script says,
// and reports nothing on its own. Tests reach the channels a factory made through `channels()`.
//
// The script is read under the channel's lock on every call, so a test may change it while the
// channel is in use. Safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gateway/channel/port.h"

namespace ostrel::gateway {

struct FakeScript {
  // Connect moves to this status ("CONNECTED" for a channel that connects at once).
  ConnectionStatus status_after_connect = ConnectionStatus::kConnecting;
  std::string owner_remote_id = "15550001111@s.whatsapp.net";
  // GetQRChannel fails with "already logged in" when set; otherwise it returns a stream holding
  // these codes, closed after them unless `keep_qr_open`.
  bool linked = false;
  std::vector<std::string> qr_codes = {"qr-1"};
  bool keep_qr_open = false;
  // Any operation named here fails with this text ("SendMessage", "Connect", "PinChat", ...).
  std::map<std::string, std::string> failures;
  // Called inside SendMessage before it answers, to hold a send open in tests.
  std::function<void()> on_send;
  // Connect gets no answer, as from a service that never replies, and gives up only when its
  // context ends.
  bool connect_unanswered = false;
  // Called inside Connect before it connects.
  std::function<void()> on_connect;
};

class FakeChannel final : public Channel {
 public:
  FakeChannel(Uuid id, ChannelConfig config, FakeScript script);

  // Every call as "Name" or "Name:argument,...", in order.
  std::vector<std::string> calls() const;
  std::vector<SendMessageParams> sends() const;
  int disconnects() const;
  void SetStatus(ConnectionStatus status);
  // Ends the pairing if one is open: its streams close, and "CONNECTING" becomes "DISCONNECTED".
  void ClosePairing();
  const ChannelConfig& config() const { return config_; }

  Result<void> ArchiveChat(const Context& ctx, std::string_view chat, bool archive) override;
  Result<std::vector<ContactValidation>> CheckIsOnPlatform(
      const Context& ctx, const std::vector<std::string>& identifiers) override;
  Result<void> Connect(const Context& ctx) override;
  Result<void> DeleteMessage(const Context& ctx, std::string_view chat,
                             std::string_view message_id) override;
  Result<void> Disconnect() override;
  Result<void> EditMessage(const Context& ctx, std::string_view chat, std::string_view message_id,
                           std::string_view text) override;
  Uuid GetChannelID() const override { return id_; }
  std::string GetDeviceID() const override;
  Result<GroupInfo> GetGroupInfo(const Context& ctx, std::string_view group) override;
  Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(
      const Context& ctx, std::string_view contact) override;
  std::string GetOwnerRemoteID() const override;
  Result<std::string> GetProfilePicture(const Context& ctx, std::string_view remote) override;
  Result<Stream<QRCodeData>> GetQRChannel(const Context& ctx) override;
  Stream<AvatarUpdate> HydrateAvatars(const Context& ctx,
                                      const std::vector<std::string>& remotes) override;
  bool IsGroupJID(std::string_view remote) const override;
  Result<void> Logout(const Context& ctx) override;
  Result<void> MarkChatRead(const Context& ctx, std::string_view chat, bool read) override;
  Result<void> MuteChat(const Context& ctx, std::string_view chat, bool mute,
                        std::int64_t until) override;
  Result<void> PinChat(const Context& ctx, std::string_view chat, bool pin) override;
  std::string ResolvePhoneJID(const Context&, std::string_view remote) override {
    return std::string(remote);
  }
  Result<void> SendChatPresence(const Context& ctx, std::string_view chat,
                                std::string_view state) override;
  Result<SendMessageResult> SendMessage(const Context& ctx, SendMessageParams params) override;
  Result<void> SetPresence(const Context& ctx, std::string_view presence) override;
  ConnectionStatus Status() const override;
  Stream<ContactSnapshot> StreamContactSnapshot(const Context& ctx) override;

 private:
  // Records the call and gives the scripted failure for `name`, if any.
  Result<void> Call(const std::string& name, const std::string& arguments = "");

  const Uuid id_;
  const ChannelConfig config_;
  mutable std::mutex mutex_;
  FakeScript script_;                         // guarded by mutex_
  ConnectionStatus status_;                   // guarded by mutex_
  std::vector<std::string> calls_;            // guarded by mutex_
  std::vector<SendMessageParams> sends_;      // guarded by mutex_
  std::vector<Stream<QRCodeData>> pairings_;  // open ones; guarded by mutex_
  int disconnects_ = 0;                       // guarded by mutex_
  bool logged_out_ = false;                   // guarded by mutex_
};

class FakeChannelFactory final : public ChannelFactory {
 public:
  explicit FakeChannelFactory(FakeScript script = {}) : script_(std::move(script)) {}

  Result<std::shared_ptr<Channel>> Create(const Uuid& channel_id,
                                          const ChannelConfig& config) override;

  // Stores a device, as LinkedDevices lists them: "user:device@server", of the account
  // "user@server", after the devices stored before it.
  void KeepLinkedDevice(std::string device_id);
  void ForgetLinkedDevice(std::string_view device_id);
  Result<std::vector<std::string>> LinkedDevices(const Context& ctx,
                                                 std::string_view owner_remote_id) override;
  // The script for channels made from now on.
  void SetScript(FakeScript script);
  // Create fails with this text while it is set.
  void FailCreate(std::string text);
  // Called by Create, outside the factory's lock, before the channel is made.
  void OnCreate(std::function<void(const Uuid&)> hook);
  // Called by LinkedDevices, outside the factory's lock, with the address asked about.
  void OnLinkedDevices(std::function<void(std::string_view)> hook);
  // Every channel made, oldest first.
  std::vector<std::shared_ptr<FakeChannel>> channels() const;
  std::shared_ptr<FakeChannel> Last() const;

 private:
  mutable std::mutex mutex_;
  FakeScript script_;                                   // guarded by mutex_
  std::string create_failure_;                          // guarded by mutex_
  std::function<void(const Uuid&)> on_create_;          // guarded by mutex_
  std::function<void(std::string_view)> on_linked_;     // guarded by mutex_
  std::vector<std::string> linked_devices_;             // guarded by mutex_
  std::vector<std::shared_ptr<FakeChannel>> channels_;  // guarded by mutex_
};

}  // namespace ostrel::gateway
