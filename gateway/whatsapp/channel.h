#pragma once

// One linked WhatsApp account behind the gateway port: one client over one stored device. It
// keeps what the account's link is from the client's events, pairs new devices by QR code, and
// stores the domain events that the client's events stand for.
//
// The link is the one answer to "is this channel connected": "CONNECTED" only while logged in
// and the service answers the keep-alive; "CONNECTING" while a pairing shows codes, while a
// linked device connects (the client keeps trying by itself after a connect or a link that
// failed, until it links, logs out or the channel is disconnected), and while the service has
// stopped answering a link that is up; "DISCONNECTED" when nothing connects.
//
// Every operation may be called from several threads at once. Background work (the QR relay,
// the contact snapshot) runs on the channel's own tasks; Disconnect cancels and joins them before
// it returns, and the next Connect or pairing starts such work afresh. History chunks are stored
// on the client's history task, as they come; the channel's end waits a while for one under way.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/port.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/unit_of_work.h"
#include "gateway/whatsapp/builders.h"
#include "gateway/whatsapp/chat_patches.h"
#include "gateway/whatsapp/contact_snapshot.h"
#include "gateway/whatsapp/kept_writes.h"
#include "gateway/whatsapp/link.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/proto/forward.h"
#include "tamsel/store/sql/container.h"

namespace ostrel::gateway::whatsapp {

// The devices that live channels run on, so that a channel never deletes or adopts the device of
// another channel linked to the same phone. Safe for concurrent use.
class DevicesInUse {
 public:
  void Claim(const Uuid& channel, const std::string& device_jid);
  void Release(const Uuid& channel);
  bool UsedByOther(const Uuid& channel, const std::string& device_jid) const;

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, std::string> devices_;  // guarded by mutex_
};

struct ChannelDeps {
  std::shared_ptr<tamsel::sqlstore::Container> container;
  DomainEventRepository* domain_events = nullptr;
  MessageProjectionRepository* messages = nullptr;
  RemoteProjectionRepository* remotes = nullptr;
  // Where the channel records the device it runs on; without it nothing is recorded.
  ChannelRepository* channels = nullptr;
  // Puts a history chunk's rows in one transaction; without it each statement commits alone.
  UnitOfWork* uow = nullptr;
  DevicesInUse* devices_in_use = nullptr;
  tamsel::ServiceSettings service;
  // Of each new client; tests shorten them.
  tamsel::ClientTimings timings;
  // How long a pairing may take from its first code, and how long each code is shown.
  Duration pairing_timeout = std::chrono::seconds(180);
  // Of the received messages each new client keeps in hand; tests shorten them.
  tamsel::Redelivery::Limits redelivery;
  tamsel::QRTimings qr_timings;
  // How often writes that could not be stored and must not be lost are tried again.
  Duration store_retry_interval = std::chrono::seconds(1);
  // What the live channels of this id keep from one to the next; without it the channel keeps its
  // own, which ends with it.
  std::shared_ptr<ChannelKeep> keep;
  const Clock* clock = &SystemClock();
};

class TamselChannel final : public Channel, private BuildEnvironment {
 public:
  TamselChannel(const Uuid& channel_id, const ChannelConfig& config,
                std::shared_ptr<tamsel::Device> device, ChannelDeps deps);
  ~TamselChannel() override;

  Result<void> ArchiveChat(const Context& ctx, std::string_view chat, bool archive) override;
  Result<std::vector<ContactValidation>> CheckIsOnPlatform(
      const Context& ctx, const std::vector<std::string>& identifiers) override;
  Result<void> Connect(const Context& ctx) override;
  Result<void> DeleteMessage(const Context& ctx, std::string_view chat,
                             std::string_view message_id) override;
  Result<void> Disconnect() override;
  Result<void> EditMessage(const Context& ctx, std::string_view chat, std::string_view message_id,
                           std::string_view text) override;
  Uuid GetChannelID() const override { return channel_id_; }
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
                        std::int64_t until_unix_millis) override;
  Result<void> PinChat(const Context& ctx, std::string_view chat, bool pin) override;
  std::string ResolvePhoneJID(const Context& ctx, std::string_view remote) override;
  Result<void> SendChatPresence(const Context& ctx, std::string_view chat,
                                std::string_view state) override;
  Result<SendMessageResult> SendMessage(const Context& ctx, SendMessageParams params) override;
  Result<void> SetPresence(const Context& ctx, std::string_view presence) override;
  ConnectionStatus Status() const override;
  Stream<ContactSnapshot> StreamContactSnapshot(const Context& ctx) override;

  // Of the client's events, each with the number of the connection it came from: keeps the status,
  // stores a history chunk's rows and the mapped domain events. False when a message's event or a
  // history chunk could not be stored, so that it is not acknowledged and comes again.
  bool HandleEvent(const tamsel::Event& event, std::uint64_t connection);

 private:
  // One client over one device; replaced only after a logout, when a fresh device pairs.
  struct Session {
    // The channel numbers the connections of all its clients in one series: this client's
    // come after those of the sessions before it.
    std::uint64_t connections_before = 0;
    std::shared_ptr<tamsel::Device> device;
    std::unique_ptr<tamsel::WhatsAppClient> client;
    std::unique_ptr<ChatPatches> chat_patches;
    std::unique_ptr<ContactSnapshots> snapshots;  // last: its tasks use the client
  };
  std::shared_ptr<Session> NewSession(std::shared_ptr<tamsel::Device> device,
                                      std::uint64_t connections_before);
  // What the contact snapshot reads of `client`, which must outlive the sources.
  static ContactSources ContactSourcesOf(tamsel::WhatsAppClient& client);
  // The URL of the picture; empty when there is none, it is hidden or the lookup failed.
  static std::string ProfilePictureURL(tamsel::WhatsAppClient& client, const Context& ctx,
                                       const tamsel::JID& jid);
  // Lets the client's events reach the channel until its teardown begins, which waits for those
  // on their way; later ones are turned away.
  class EventGate {
   public:
    // Runs `handle` unless the gate has closed; false when it has.
    bool Pass(const std::function<void()>& handle);
    // Turns later events away and waits for those passing; after `patience`, runs `cut` and
    // waits on.
    void Close(Duration patience, const std::function<void()>& cut);

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int passing_ = 0;      // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
  };
  // One pairing, which every connect request while it runs joins: each gets its own stream of
  // codes, from the latest one shown on.
  struct Pairing {
    explicit Pairing(const Context& parent) : scope(parent) {}
    CancelScope scope;  // ends the pairing
    std::mutex mutex;
    std::optional<std::string> latest;        // guarded by mutex
    std::vector<Stream<QRCodeData>> streams;  // guarded by mutex
    bool ended = false;                       // guarded by mutex
    std::atomic<bool> lost{false};            // its connection dropped
    // A stream of its codes, from the latest on; none once it has ended.
    Stream<QRCodeData> Join();
    void Show(const std::string& code);
    void End();
    bool Ended();
  };

  std::shared_ptr<Session> Current() const;
  // How many connections the channel's clients have begun, the current one's last. Requires
  // mutex_.
  std::uint64_t BegunLocked() const;
  // Puts the link down: nothing connects, and no event of a connection begun so far moves it.
  void StopLink();
  // Moves the link as the client's `event` of `connection` tells; whether it counts.
  bool TakeLinkEvent(const tamsel::Event& event, std::uint64_t connection);
  // Puts a fresh stop scope in place when Disconnect ended the current one.
  void RenewStop();
  // The context of the current stop scope; it ends with the next Disconnect.
  Context CurrentStop() const;
  // Runs `work` on a task under the current stop scope; drops it when that scope has ended.
  // Whether it started it.
  bool SpawnUntilStopped(std::string name, std::function<void(const Context& stop)> work);
  // The account's contacts are known: projects them into the read models in the background.
  void MarkSyncComplete();
  bool ApplyHistorySyncBatch(const Context& ctx,
                             const WAWebProtobufsHistorySync::HistorySync& data);
  void MarkLoggedOut(bool recorded_with_event);
  // Stores `device_id` as the channel's device, unless that is what was stored last; the result
  // of the first try (one that failed is tried again).
  Result<void> RecordDevice(const std::string& device_id);
  Result<void> ConnectClient(const Context& ctx, tamsel::Client& client);
  // Of a connection event that counts: the device when it logs in or out, the pairing when its
  // connection is lost.
  void ApplyStatus(const tamsel::Event& event);
  // The domain events that `event` stands for; none when the channel is going away.
  std::optional<std::vector<DomainEventPtr>> DomainEventsOf(const tamsel::Event& event);
  void PurgeStaleDevices(const Context& ctx);
  void MarkPairingShown();
  void MarkPairingEnded(const Pairing& ended);
  // Stores the end of a pairing as a disconnection when `put_down` put the link down; kept until
  // stored, as the client's own events are.
  void EndPairing(const std::function<bool()>& put_down);
  void EndLostPairing();
  // Stores the event of a sent message, whose content document it takes.
  void EmitMessageSent(const std::string& remote_id, std::string_view message_type,
                       const SendMessageResult& result, json::RawJson content);
  // Relays the codes until the pairing ends; true when it ended linked.
  bool RelayCodes(const Context& ctx, std::shared_ptr<tamsel::QRChannel> source, Pairing& pairing);
  // Starts the pairing `pairing` on the current session; the first stream of its codes.
  Result<Stream<QRCodeData>> StartPairing(const Context& ctx, std::shared_ptr<Session> session,
                                          std::shared_ptr<Pairing> pairing);

  // BuildEnvironment
  Result<tamsel::UploadResponse> Upload(const Context& ctx, ByteView data,
                                        tamsel::MediaType type) override;
  tamsel::OwnAddresses Own() const override;
  Result<std::optional<StoredMessage>> FindMessage(const Context& ctx, std::string_view chat,
                                                   std::string_view message_id) override;
  Time Now() const override { return deps_.clock->Now(); }

  const Uuid channel_id_;
  const std::string owner_id_;
  const std::string owner_remote_id_;
  const ChannelDeps deps_;
  const Logger log_;
  const MessageBuilder builder_;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<Session> session_;  // guarded by mutex_
  Link link_;                         // guarded by mutex_
  bool logged_out_ = false;           // guarded by mutex_
  // From the start of a logout, or a logout by the phone, until the device is known to stay
  // linked, or a fresh device pairs: a message not acknowledged now is never brought again.
  std::atomic<bool> unlinking_{false};
  // The pairing under way, or the last one; its own mutex guards whether it has ended.
  std::shared_ptr<Pairing> pairing_;  // guarded by mutex_
  // Held while a pairing starts, so that a second connect at the same moment joins it.
  std::mutex pairing_start_;
  // Bounds the background work of the current connection; Disconnect cancels it.
  std::shared_ptr<CancelScope> stop_;  // guarded by mutex_
  // Sessions replaced after a logout; destroyed with the channel, never from their own handlers.
  std::vector<std::shared_ptr<Session>> retired_;  // guarded by mutex_

  // The channel's device, its connection events and its sent messages' events, kept until
  // stored, also past this live channel; and the device its row records, as far as it knows.
  const std::shared_ptr<ChannelKeep> keep_;
  KeptWrites& kept_;

  // How long the channel's end waits for a history chunk being stored before it cuts it: well
  // within the channels' part of a stop.
  static constexpr Duration kHistoryBatchGrace = std::chrono::seconds(5);
  // Bounds the storing of history chunks, which a disconnection lets finish; cut only when the
  // channel goes.
  CancelScope batches_;
  // Closed first when the channel goes.
  EventGate events_;

  // Cancelled only when the channel goes; each task's work ends with its own scope.
  TaskGroup tasks_;  // last: its threads use everything above
};

}  // namespace ostrel::gateway::whatsapp
