#pragma once

// The client's internal operations, callable from outside for code that needs more than the
// public ones. Each method calls the one operation of its name (the first letter aside), wherever
// the client keeps it, with the same arguments, and returns its results unchanged; the client's
// own state fills in what the operation needs of it (the device, its addresses, the logger).
// The few that do more say so.
//
// A facade holds nothing but the client: any number may exist at once, acting on the same state.
// It takes no lock of its own; each method has the locking of the operation it calls, and those
// that expect a lock held (UnlockedConnect, UnlockedDisconnect) or a thread of their own (the
// loops) are as dangerous here as the name says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/account/lookups.h"
#include "tamsel/account/usync.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/connection/core_internals.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/groups/group_notifications.h"
#include "tamsel/groups/group_parse.h"
#include "tamsel/media/media_type.h"
#include "tamsel/media/sink.h"
#include "tamsel/messaging/fb_message_receiver.h"
#include "tamsel/messaging/history_store.h"
#include "tamsel/messaging/message_kind.h"
#include "tamsel/messaging/message_node.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/messaging/reporting_token.h"
#include "tamsel/pairing/pair_success.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel {

class DangerousInternalClient {
 public:
  using TransportPayload = WAMsgTransport::MessageTransport_Payload;
  using SenderKeyAnnouncement =
      WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
  using DeviceSentMessageV3 = WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;

  explicit DangerousInternalClient(WhatsAppClient& client) : client_(client) {}

  // App state.
  auto FetchAppState(const Context& ctx, const std::string& name, bool full_sync,
                     bool only_if_not_synced) const {
    return app_state().FetchAppState(ctx, name, full_sync, only_if_not_synced);
  }
  auto HandleAppStateRecovery(const Context& ctx, const std::string& request_id,
                              const std::vector<const AppStateRecoveryResponse*>& results) const {
    return app_state().HandleAppStateRecovery(ctx, request_id, results);
  }
  auto ApplyAppStatePatches(const Context& ctx, const std::string& name, appstate::HashState state,
                            const appstate::PatchList& list, bool full_sync,
                            std::vector<appstate::AppStateEvent>* events) const {
    return app_state().ApplyAppStatePatches(ctx, name, std::move(state), list, full_sync, events);
  }
  auto CollectEventsToDispatch(const Context& ctx, const std::string& name,
                               const std::vector<appstate::Mutation>& mutations, bool full_sync,
                               std::vector<appstate::AppStateEvent>* events) const {
    return app_state().CollectEventsToDispatch(ctx, name, mutations, full_sync, events);
  }
  auto FilterContacts(const std::vector<appstate::Mutation>& mutations) const {
    return appstate::FilterContacts(mutations);
  }
  auto DispatchAppState(const Context& ctx, const std::string& name,
                        const appstate::Mutation& mutation, bool full_sync) const {
    return app_state().DispatchAppState(ctx, name, mutation, full_sync);
  }
  // The plaintext of an app-state snapshot or patch kept on the media servers, downloaded as any
  // media of a message is.
  Result<Bytes> DownloadExternalAppStateBlob(
      const Context& ctx, const WAServerSync::ExternalBlobReference& blob) const {
    return client_.media().Download(ctx, ToDownloadable(blob));
  }
  auto FetchAppStatePatches(const Context& ctx, const std::string& name, std::uint64_t from_version,
                            bool snapshot) const {
    return app_state().FetchAppStatePatches(ctx, name, from_version, snapshot);
  }
  void RequestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& list) const {
    app_state().RequestMissingAppStateKeys(ctx, list);
  }
  auto RequestAppStateKeys(const Context& ctx, const std::vector<Bytes>& key_ids) const {
    return app_state().RequestAppStateKeys(ctx, key_ids);
  }
  auto SendAppState(const Context& ctx, const appstate::PatchInfo& patch,
                    bool allow_retry = true) const {
    return app_state().SendAppState(ctx, patch, allow_retry);
  }

  // Message-application receiving.
  auto HandleDecryptedArmadillo(const Context& ctx, const MessageInfo& info, ByteView plaintext,
                                int retry_count) const {
    return receiver().HandleDecryptedArmadillo(ctx, info, plaintext, retry_count);
  }

  // Broadcast lists.
  auto GetBroadcastListParticipants(const Context& ctx, const JID& to) const {
    return sender().GetBroadcastListParticipants(ctx, to);
  }
  auto GetStatusBroadcastRecipients(const Context& ctx) const {
    return sender().groups().status_recipients(ctx);
  }

  // Calls.
  void HandleCallEvent(const Context& ctx, const Node& node) const {
    client_.calls().HandleCallEvent(ctx, node);
  }

  // Client core.
  // Dials with `transport` itself wherever SetProxyAddress would place a proxy, the media
  // requests included from their next call.
  void SetTransport(const DialSettings& transport, SetProxyOptions options = {}) const {
    CoreInternals(core()).SetTransport(transport, options);
  }
  auto GetSocketWaitChan() const { return core().GetSocketWaitChan(); }
  void CloseSocketWaitChan() const { core().CloseSocketWaitChan(); }
  JID GetOwnID() const { return core().Store()->GetJID(); }
  JID GetOwnLID() const { return core().Store()->GetLID(); }
  // The connect that a reconnection makes, under the socket lock: a retryable failure is
  // returned, never retried in the background.
  Result<void> Connect(const Context& ctx) const { return CoreInternals(core()).Connect(ctx); }
  auto UnlockedConnect(const Context& ctx) const { return core().UnlockedConnect(ctx); }
  void OnDisconnect(const Context& ctx, const std::shared_ptr<NoiseSocket>& socket,
                    std::uint64_t generation, bool remote) const {
    core().OnDisconnect(ctx, socket, generation, remote);
  }
  void ExpectDisconnect() const { core().ExpectDisconnect(); }
  void ResetExpectedDisconnect() const { core().ResetExpectedDisconnect(); }
  bool IsExpectedDisconnect() const { return core().IsExpectedDisconnect(); }
  void AutoReconnect(const Context& ctx, std::uint64_t owner_disconnects) const {
    core().AutoReconnect(ctx, owner_disconnects);
  }
  void UnlockedDisconnect() const { core().UnlockedDisconnect(); }
  void HandleFrame(const Context& ctx, std::uint64_t generation, ByteView frame) const {
    core().HandleFrame(ctx, generation, frame);
  }
  void HandlerQueueLoop(const Context& ctx, const Context& connection_ctx,
                        std::uint64_t generation) const {
    core().HandlerQueueLoop(ctx, connection_ctx, generation);
  }
  auto SendNodeAndGetData(const Context& ctx, const Node& node) const {
    return core().SendNodeAndGetData(ctx, node);
  }
  auto SendNode(const Context& ctx, const Node& node) const { return core().SendNode(ctx, node); }
  auto DispatchEvent(const Event& event) const { return core().DispatchEvent(event); }
  auto GetUnifiedSessionID() const { return core().UnifiedSessionID(); }
  void SendUnifiedSession() const { core().SendUnifiedSession(); }
  void HandleStreamError(const Context& ctx, const Node& node) const {
    core().HandleStreamError(ctx, node, core().CurrentConnection());
  }
  void HandleIB(const Context& ctx, const Node& node) const { core().HandleIB(ctx, node); }
  void HandleConnectFailure(const Context& ctx, const Node& node) const {
    core().HandleConnectFailure(ctx, node, core().CurrentConnection());
  }
  void HandleConnectSuccess(const Context& ctx, const Node& node) const {
    core().HandleConnectSuccess(ctx, node, core().CurrentConnection());
  }

  // Media download. Into memory up to the media client's limit, or into the file `fd`, which
  // the caller opened for reading and writing and still owns.
  Result<Bytes> DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                   const DownloadableMessage& message) const {
    internal::MemorySink sink(media().settings_.max_memory_download);
    TRY(media().DownloadAndDecrypt(ctx, url, message, sink));
    return std::move(sink.data());
  }
  // The blob and, with a checksum, the MAC cut off its end.
  Result<std::pair<Bytes, std::optional<ByteArray<kMediaHmacLength>>>>
  DownloadPossiblyEncryptedMediaWithRetries(const Context& ctx, const std::string& url,
                                            const std::optional<std::string>& checksum) const {
    internal::MemorySink sink(media().settings_.max_memory_download);
    TRY_ASSIGN(auto fetched, media().DownloadWithRetries(ctx, url, checksum, {}, sink));
    return std::pair{std::move(sink.data()), fetched.mac};
  }
  // One GET with the download headers: the body of a 200 answer, else a DownloadHTTPError.
  Result<Bytes> DoMediaDownloadRequest(const Context& ctx, const std::string& url) const {
    internal::MemorySink sink(media().settings_.max_memory_download);
    TRY(media().DoMediaDownloadRequest(ctx, url, sink, {}));
    return std::move(sink.data());
  }
  Result<Bytes> DownloadMedia(const Context& ctx, const std::string& url) const {
    internal::MemorySink sink(media().settings_.max_memory_download);
    TRY(media().DownloadOnce(ctx, url, std::nullopt, {}, sink));
    return std::move(sink.data());
  }
  // The blob without its MAC, and the MAC.
  Result<std::pair<Bytes, ByteArray<kMediaHmacLength>>> DownloadEncryptedMedia(
      const Context& ctx, const std::string& url, const std::string& checksum) const {
    internal::MemorySink sink(media().settings_.max_memory_download);
    TRY_ASSIGN(auto fetched, media().DownloadOnce(ctx, url, checksum, {}, sink));
    return std::pair{std::move(sink.data()), *fetched.mac};
  }
  Result<void> DownloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                        const DownloadableMessage& message, int fd) const {
    internal::FileSink sink(fd);
    return media().DownloadAndDecrypt(ctx, url, message, sink);
  }
  Result<std::optional<ByteArray<kMediaHmacLength>>>
  DownloadPossiblyEncryptedMediaWithRetriesToFile(const Context& ctx, const std::string& url,
                                                  const std::optional<std::string>& checksum,
                                                  int fd) const {
    internal::FileSink sink(fd);
    TRY_ASSIGN(auto fetched, media().DownloadWithRetries(ctx, url, checksum, {}, sink));
    return fetched.mac;
  }
  Result<void> DownloadMediaToFile(const Context& ctx, const std::string& url, int fd) const {
    internal::FileSink sink(fd);
    TRY(media().DownloadOnce(ctx, url, std::nullopt, {}, sink));
    return {};
  }
  Result<ByteArray<kMediaHmacLength>> DownloadEncryptedMediaToFile(const Context& ctx,
                                                                   const std::string& url,
                                                                   const std::string& checksum,
                                                                   int fd) const {
    internal::FileSink sink(fd);
    TRY_ASSIGN(auto fetched, media().DownloadOnce(ctx, url, checksum, {}, sink));
    return *fetched.mac;
  }

  // Groups.
  auto SendGroupIQ(const Context& ctx, std::string_view type, const JID& to, Node content) const {
    return client_.SendGroupIQ(ctx, type, to, std::move(content));
  }
  auto CacheGroupInfo(const GroupInfo& group) const {
    return client_.group_cache().CacheGroupInfo(group);
  }
  // Without the cache lock only for a caller that holds it already.
  auto GetGroupInfo(const Context& ctx, const JID& jid, bool lock_participant_cache) const {
    return client_.group_cache().FetchGroupInfo(ctx, jid, lock_participant_cache);
  }
  auto GetCachedGroupData(const Context& ctx, const JID& jid) const {
    return client_.group_cache().GetCachedGroupData(ctx, jid);
  }
  auto ParseGroupNode(const Node& node, GroupInfo& group) const {
    return tamsel::ParseGroupNode(node, core().Log(), group);
  }
  auto ParseGroupCreate(const Node& notification, const Node& create) const {
    return tamsel::ParseGroupCreate(notification, create, client_.group_cache(), core().Log());
  }
  auto ParseGroupChange(const Node& node) const {
    return tamsel::ParseGroupChange(node, notifications().deps_.invite_link_prefix);
  }
  void UpdateGroupParticipantCache(const events::GroupInfo& change) const {
    tamsel::UpdateGroupParticipantCache(client_.group_cache(), change);
  }
  auto ParseGroupNotification(const Node& node) const {
    return tamsel::ParseGroupNotification(node, client_.group_cache(), core().Log(),
                                          notifications().deps_.invite_link_prefix);
  }

  // Handshake, keep-alive, media connection.
  auto DoHandshake(const Context& ctx, const std::shared_ptr<FrameSocket>& frames,
                   const KeyPair& ephemeral, std::uint64_t generation) const {
    return core().DoHandshake(ctx, frames, ephemeral, generation);
  }
  void KeepAliveLoop(const Context& ctx, const Context& connection_ctx) const {
    core().KeepAliveLoop(ctx, connection_ctx, core().CurrentConnection());
  }
  auto SendKeepAlive(const Context& ctx) const { return core().SendKeepAlive(ctx); }
  auto RefreshMediaConn(const Context& ctx, bool force) const {
    return client_.media_connection_.connections_.Refresh(ctx, force);
  }
  auto QueryMediaConn(const Context& ctx) const {
    return client_.media_connection_.connections_.Query(ctx);
  }

  // Media retry.
  void HandleMediaRetryNotification(const Context& /*ctx*/, const Node& node) const {
    client_.HandleMediaRetryNotification(node);
  }

  // Receiving messages.
  void HandleEncryptedMessage(const Context& ctx, const Node& node) const {
    receiver().HandleEncryptedMessage(ctx, node);
  }
  auto ParseMessageSource(const Node& node, bool require_participant, MessageSource& source) const {
    return tamsel::ParseMessageSource(node, require_participant, Own(), source);
  }
  auto ParseMsgBotInfo(const Node& node, MsgBotInfo& info) const {
    return tamsel::ParseMsgBotInfo(node, info);
  }
  auto ParseMsgMetaInfo(const Node& node, MsgMetaInfo& info) const {
    return tamsel::ParseMsgMetaInfo(node, info);
  }
  auto ParseMessageInfo(const Node& node) const {
    return tamsel::ParseMessageInfo(node, Own(), core().Log());
  }
  void HandlePlaintextMessage(const Context& ctx, const MessageInfo& info, const Node& node) const {
    receiver().HandlePlaintextMessage(ctx, info, node);
  }
  void MigrateSessionStore(const Context& ctx, const JID& pn, const JID& lid) const {
    messaging().decryptor_.MigrateSessionStore(ctx, pn, lid);
  }
  void DecryptMessages(const Context& ctx, MessageInfo& info, const Node& node) const {
    receiver().DecryptMessages(ctx, info, node, false);
  }
  auto ClearUntrustedIdentity(const Context& ctx, const JID& target) const {
    return tamsel::ClearUntrustedIdentity(ctx, *core().Store(), target);
  }
  auto BufferedDecrypt(const Context& ctx, ByteView ciphertext, Time server_time,
                       const std::function<Result<Bytes>(const Context&)>& decrypt,
                       const std::vector<std::string>& parts,
                       std::optional<ByteArray<32>>& hash) const {
    return messaging().decryptor_.BufferedDecrypt(ctx, ciphertext, server_time, decrypt, parts, {},
                                                  hash);
  }
  auto DecryptDM(const Context& ctx, const Node& enc, const JID& sender, bool prekey,
                 Time server_time) const {
    return messaging().decryptor_.DecryptDM(ctx, enc, sender, prekey, server_time);
  }
  auto DecryptGroupMsg(const Context& ctx, const Node& enc, const JID& sender, const JID& chat,
                       Time server_time) const {
    return messaging().decryptor_.DecryptGroupMsg(ctx, enc, sender, chat, server_time);
  }
  void HandleSenderKeyDistributionMessage(const Context& ctx, const JID& chat, const JID& sender,
                                          ByteView distribution) const {
    receiver().HandleSenderKeyDistribution(ctx, chat, sender, distribution);
  }
  void HandleHistorySyncNotificationLoop(const Context& ctx) const {
    messaging().history_.Loop(ctx);
  }
  void HandleAppStateSyncKeyShare(const Context& ctx,
                                  const WAWebProtobufsE2E::AppStateSyncKeyShare& share) const {
    receiver().HandleAppStateSyncKeyShare(ctx, share);
  }
  auto HandlePlaceholderResendResponse(
      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) const {
    return messaging().protocol_.HandlePlaceholderResendResponse(response);
  }
  auto HandleProtocolMessage(const Context& ctx, const MessageInfo& info,
                             const WAWebProtobufsE2E::ProtocolMessage& message) const {
    return messaging().protocol_.Handle(ctx, info, message);
  }
  auto ProcessProtocolParts(const Context& ctx, const MessageInfo& info,
                            const WAWebProtobufsE2E::Message& message) const {
    return receiver().ProcessProtocolParts(ctx, info, message);
  }
  void StoreMessageSecret(const Context& ctx, const MessageInfo& info,
                          const WAWebProtobufsE2E::Message& message) const {
    receiver().StoreMessageSecret(ctx, info, message);
  }
  void StoreHistoricalMessageSecrets(
      const Context& ctx,
      const Repeated<WAWebProtobufsHistorySync::Conversation>& conversations) const {
    tamsel::StoreHistoricalMessageSecrets(ctx, *core().Store(), conversations, core().Log());
  }
  void StoreLIDSyncMessage(const Context& ctx, ByteView encoded_payload) const {
    tamsel::StoreLIDSyncMessage(ctx, *core().Store(), encoded_payload, core().Log());
  }
  void StoreGlobalSettings(const Context& ctx,
                           const WAWebProtobufsHistorySync::GlobalSettings& settings) const {
    tamsel::StoreGlobalSettings(ctx, *core().Store(), settings, core().Log());
  }
  void StoreHistoricalPNLIDMappings(
      const Context& ctx,
      const Repeated<WAWebProtobufsHistorySync::PhoneNumberToLIDMapping>& mappings) const {
    tamsel::StoreHistoricalPNLIDMappings(ctx, *core().Store(), mappings, core().Log());
  }
  auto HandleDecryptedMessage(const Context& ctx, const MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> message,
                              int retry_count) const {
    return receiver().HandleDecryptedMessage(ctx, info, std::move(message), retry_count);
  }

  // Message secrets, over the device's current store.
  auto DecryptMsgSecret(const Context& ctx, const MessageInfo& info, std::string_view use_case,
                        EncryptedSecret encrypted, const WACommon::MessageKey* orig_key) const {
    return messaging().secrets().DecryptMsgSecret(ctx, info, use_case, encrypted, orig_key);
  }
  auto EncryptMsgSecret(const Context& ctx, const JID& own_id, const JID& chat,
                        const JID& orig_sender, std::string_view orig_msg_id,
                        std::string_view use_case, ByteView plaintext) const {
    return messaging().secrets().EncryptMsgSecret(ctx, own_id, chat, orig_sender, orig_msg_id,
                                                  use_case, plaintext);
  }
  // A bot's answer `ms_msg` to the message `message_id`, whose secret the caller found.
  Result<Bytes> DecryptBotMessage(const Context& /*ctx*/, ByteView message_secret,
                                  const WAWebProtobufsE2E::MessageSecretMessage& ms_msg,
                                  std::string_view message_id, const JID& target_sender_jid,
                                  const MessageInfo& info) const {
    return MessageSecrets::DecryptBotMessage(message_secret, ms_msg, message_id, target_sender_jid,
                                             info);
  }

  // Newsletters.
  auto SendMexIQ(const Context& ctx, std::string_view query_id,
                 const json::Value& variables) const {
    return client_.newsletters().SendMexIQ(ctx, query_id, variables);
  }
  auto GetNewsletterInfo(const Context& ctx, const JID& jid) const {
    return client_.newsletters().GetNewsletterInfo(ctx, jid);
  }

  // Notifications.
  void HandleEncryptNotification(const Context& ctx, const Node& node) const {
    notifications().HandleEncrypt(ctx, node);
  }
  void HandleAppStateNotification(const Context& ctx, const Node& node) const {
    notifications().HandleAppState(ctx, node);
  }
  void HandlePictureNotification(const Context& ctx, const Node& node) const {
    notifications().HandlePicture(ctx, node);
  }
  void HandleDeviceNotification(const Context& ctx, const Node& node) const {
    notifications().HandleDevices(ctx, node);
  }
  void HandleFBDeviceNotification(const Context& ctx, const Node& node) const {
    notifications().HandleFBDevices(ctx, node);
  }
  void HandleOwnDevicesNotification(const Context& ctx, const Node& devices) const {
    notifications().HandleOwnDevices(ctx, devices);
  }
  void HandleBlocklist(const Context& ctx, const Node& blocklist) const {
    notifications().HandleBlocklist(ctx, blocklist);
  }
  void HandleAccountSyncNotification(const Context& ctx, const Node& node) const {
    notifications().HandleAccountSync(ctx, node);
  }
  void HandlePrivacyTokenNotification(const Context& ctx, const Node& node) const {
    notifications().HandlePrivacyToken(ctx, node);
  }
  auto ParseNewsletterMessages(const Node& node) const {
    return client_.newsletters().ParseNewsletterMessages(node);
  }
  void HandleNewsletterNotification(const Context& ctx, const Node& node) const {
    client_.newsletters().HandleNewsletterNotification(ctx, node);
  }
  void HandleMexNotification(const Context& ctx, const Node& node) const {
    notifications().HandleMex(ctx, node);
  }
  void HandleStatusNotification(const Context& ctx, const Node& node) const {
    notifications().HandleStatus(ctx, node);
  }
  void HandleNotification(const Context& ctx, const Node& node) const {
    notifications().HandleNotification(ctx, node);
  }

  // Pairing by QR code.
  void HandleIQ(const Context& ctx, const Node& node) const { pairing().HandleIQ(ctx, node); }
  void HandlePairDevice(const Context& ctx, const Node& iq) const {
    pairing().HandlePairDevice(ctx, iq);
  }
  auto MakeQRData(std::string_view ref) const { return tamsel::MakeQRData(*core().Store(), ref); }
  void HandlePairSuccess(const Context& ctx, const Node& iq) const {
    pairing().HandlePairSuccess(ctx, iq);
  }
  auto HandlePair(const Context& ctx, ByteView device_identity, const std::string& request_id,
                  const PairedDevice& paired) const {
    return pairing().HandlePair(ctx, device_identity, request_id, paired);
  }
  void SendPairError(const Context& ctx, const std::string& request_id,
                     const PairReply& reply) const {
    pairing().SendPairError(ctx, request_id, reply);
  }

  // Pairing by phone code.
  void TryHandleCodePairNotification(const Context& ctx, const Node& notification) const {
    pairing().TryHandleCodePairNotification(ctx, notification);
  }
  auto HandleCodePairNotification(const Context& ctx, const Node& notification) const {
    return pairing().HandleCodePairNotification(ctx, notification);
  }

  // Pre-keys.
  auto GetServerPreKeyCount(const Context& ctx) const {
    return tamsel::GetServerPreKeyCount(core(), ctx);
  }
  void UploadPreKeys(const Context& ctx, bool initial_upload) const {
    tamsel::UploadPreKeys(core(), ctx, initial_upload);
  }
  auto FetchPreKeysNoError(const Context& ctx, const std::vector<JID>& devices) const {
    return tamsel::FetchPreKeysNoError(core(), ctx, devices);
  }
  auto FetchPreKeys(const Context& ctx, const std::vector<JID>& devices) const {
    return tamsel::FetchPreKeys(core(), ctx, devices);
  }

  // Presence and privacy.
  void HandleChatState(const Context& ctx, const Node& node) const {
    client_.presence().HandleChatState(ctx, node);
  }
  void HandlePresence(const Context& ctx, const Node& node) const {
    client_.presence().HandlePresence(ctx, node);
  }
  auto ParsePrivacySettings(const Node& privacy, PrivacySettings& settings) const {
    return tamsel::ParsePrivacySettings(privacy, settings);
  }
  void HandlePrivacySettingsNotification(const Context& ctx, const Node& privacy) const {
    client_.privacy().HandleNotification(ctx, privacy);
  }

  // Receipts and acknowledgements.
  void HandleReceipt(const Context& ctx, const Node& node) const {
    messaging().HandleReceipt(ctx, node);
  }
  // Dispatches one receipt per user that `participants` lists, in order; what the handlers say
  // of them is not used.
  void HandleGroupedReceipt(Receipt receipt, const Node& participants) const {
    for (const Receipt& user : tamsel::GroupedReceipts(receipt, participants, core().Log())) {
      (void)core().DispatchEvent(user);
    }
  }
  auto ParseReceipt(const Node& node) const {
    return tamsel::ParseReceipt(node, Own(), core().Log());
  }
  auto BackgroundIfAsyncAck(const Context& ctx, std::function<void(const Context&)> work) const {
    return messaging().BackgroundIfAsyncAck(ctx, std::move(work));
  }
  // `ctx` and `node` must outlive the acknowledgement.
  DeferredAck MaybeDeferredAck(const Context& ctx, const Node& node) const {
    return receiver().MaybeDeferredAck(ctx, node);
  }
  void SendAck(const Context& ctx, const Node& node, int error_code = 0) const {
    receiver().SendAck(ctx, node, error_code);
  }
  void SendMessageReceipt(const Context& ctx, const MessageInfo& info, const Node& node) const {
    receiver().SendMessageReceipt(ctx, info, node);
  }

  // Requests.
  auto GenerateRequestID() const { return core().GenerateRequestID(); }
  void ClearResponseWaiters(const Node& node) const { core().ClearResponseWaiters(node); }
  auto WaitResponse(const std::string& id) const { return core().WaitResponse(id); }
  void CancelResponse(const std::string& id) const { core().CancelResponse(id); }
  auto ReceiveResponse(const Node& node) const { return core().ReceiveResponse(node); }
  // The one asynchronous send: its waiter comes with the bytes that went out.
  auto SendIQAsyncAndGetData(const Context& ctx, InfoQuery query) const {
    return core().SendIQAsync(ctx, std::move(query));
  }
  auto SendIQAsync(const Context& ctx, InfoQuery query) const {
    return core().SendIQAsync(ctx, std::move(query));
  }
  auto SendIQ(const Context& ctx, InfoQuery query) const {
    return core().SendIQ(ctx, std::move(query));
  }
  auto RetryFrame(const Context& ctx, std::string_view request_type, const std::string& id,
                  const Bytes& data, const Node& ending, Duration timeout) const {
    return core().RetryFrame(ctx, request_type, id, data, ending, timeout);
  }

  // Retries.
  auto AddRecentMessage(const Context& ctx, const JID& to, const MessageID& id,
                        const WAWebProtobufsE2E::Message* wa,
                        const WAMsgApplication::MessageApplication* fb) const {
    return messaging().recent_.Add(ctx, to, id, wa, fb);
  }
  auto GetRecentMessage(const JID& to, const MessageID& id) const {
    return messaging().recent_.Get(to, id);
  }
  auto GetMessageForRetry(const Context& ctx, const Receipt& receipt, const std::string& id) const {
    return messaging().retries_.FindMessage(ctx, receipt, id);
  }
  auto ShouldRecreateSession(const Context& ctx, int retry_count, const JID& device,
                             std::string& reason) const {
    return messaging().retries_.ShouldRecreateSession(ctx, retry_count, device, reason);
  }
  void TryHandleRetryReceipt(const Receipt& receipt, const Node& node) const {
    messaging().retries_.TryHandleRetryReceipt(receipt, node);
  }
  auto HandleRetryReceipt(const Context& ctx, const Receipt& receipt, const Node& node) const {
    return messaging().retries_.HandleRetryReceipt(ctx, receipt, node);
  }
  void CancelDelayedRequestFromPhone(const std::string& message_id) const {
    messaging().phone_.Cancel(message_id);
  }
  void DelayedRequestMessageFromPhone(const MessageInfo& info) const {
    messaging().phone_.RequestLater(info);
  }
  void ImmediateRequestMessageFromPhone(const Context& ctx, const MessageInfo& info) const {
    messaging().phone_.RequestNow(ctx, info);
  }
  void ClearDelayedMessageRequests() const { messaging().phone_.CancelAll(); }
  void SendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info,
                        bool force_include_identity) const {
    messaging().retries_.SendRetryReceipt(ctx, node, info, force_include_identity);
  }

  // Sending message-application messages. One encryption serves both versions: an "enc" whose
  // extra attribute "v" is "3" carries a message transport, unpadded; the V3 names set it.
  auto SendGroupV3(const Context& ctx, const JID& to, const JID& own, const std::string& id,
                   const std::string& message_app, const FBMessageAttrs& attrs,
                   ByteView franking_tag, MessageDebugTimings& timings) const {
    return messaging().fb_sender_.SendGroupV3(ctx, to, own, id, message_app, attrs, franking_tag,
                                              timings);
  }
  auto SendDMV3(const Context& ctx, const JID& to, const JID& own, const std::string& id,
                const std::string& message_app, const FBMessageAttrs& attrs, ByteView franking_tag,
                MessageDebugTimings& timings) const {
    return messaging().fb_sender_.SendDMV3(ctx, to, own, id, message_app, attrs, franking_tag,
                                           timings);
  }
  auto PrepareMessageNodeV3(
      const Context& ctx, const JID& to, const std::string& id,
      const WAMsgTransport::MessageTransport_Payload* payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const FBMessageAttrs& attrs, ByteView franking_tag, const std::vector<JID>& participants,
      MessageDebugTimings& timings) const {
    return messaging().fb_sender_.PrepareMessageNodeV3(ctx, to, id, payload, skdm, attrs,
                                                       franking_tag, participants, timings);
  }
  // The "to" nodes of `all_devices` but `own_id` itself, in their order: each gets a transport
  // of its own with fresh padding, `payload` and `skdm`, and the account's own other devices
  // `dsm` as well. A device that fails is logged and left out.
  Result<std::vector<Node>> EncryptMessageForDevicesV3(
      const Context& ctx, const std::vector<JID>& all_devices, const JID& own_id,
      std::string_view id, const TransportPayload* payload, const SenderKeyAnnouncement* skdm,
      const DeviceSentMessageV3* dsm, const AttrMap& enc_attrs) const {
    std::vector<JID> devices;
    for (const JID& device : all_devices) {
      if (device != own_id) devices.push_back(device);
    }
    TRY_ASSIGN(DeviceEncryptor::Encrypted encrypted,
               messaging().fb_sender_.EncryptMessageForDevicesV3(ctx, devices, id, payload, skdm,
                                                                 dsm, AsVersion3(enc_attrs)));
    return std::move(encrypted.participants);
  }
  // The "enc" node of one device, inside the "to" node that names it.
  Result<Node> EncryptMessageForDeviceAndWrapV3(const Context& ctx, const TransportPayload* payload,
                                                const SenderKeyAnnouncement* skdm,
                                                const DeviceSentMessageV3* dsm, const JID& to,
                                                const PreKeyBundle* bundle,
                                                const AttrMap& enc_attrs) const {
    TRY_ASSIGN(Node enc, EncryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, enc_attrs));
    return DeviceEncryptor::WrapForDevice(to, std::move(enc));
  }
  // The "enc" node of one device's transport, with fresh padding, version 3 and `extra_attrs`;
  // a new session is started from `bundle` when given. The device identity never goes with it.
  Result<Node> EncryptMessageForDeviceV3(const Context& ctx, const TransportPayload* payload,
                                         const SenderKeyAnnouncement* skdm,
                                         const DeviceSentMessageV3* dsm, const JID& to,
                                         const PreKeyBundle* bundle,
                                         const AttrMap& extra_attrs) const {
    TRY_ASSIGN(const std::string plaintext, DeviceTransportV3(payload, skdm, dsm));
    TRY_ASSIGN(auto encrypted, messaging().encryptor_.EncryptForDevice(
                                   ctx, ByteView(plaintext), to, AsVersion3(extra_attrs), bundle));
    return std::move(encrypted.first);
  }

  // Sending.
  auto SendNewsletter(const Context& ctx, const JID& to, const std::string& id,
                      const WAWebProtobufsE2E::Message& message, const std::string& media_handle,
                      MessageDebugTimings& timings) const {
    return sender().SendNewsletter(ctx, to, id, message, media_handle, timings);
  }
  auto SendGroup(const Context& ctx, const JID& own, const JID& to, const std::vector<JID>& members,
                 const std::string& id, const WAWebProtobufsE2E::Message& message,
                 const std::string& addressing_mode, const MessageNodeExtras& extras,
                 MessageDebugTimings& timings) const {
    return sender().SendGroup(ctx, own, to, members, id, message, addressing_mode, extras, timings);
  }
  auto SendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message) const {
    return sender().SendPeerMessage(ctx, message);
  }
  auto SendDM(const Context& ctx, const JID& own, const JID& to, const std::string& id,
              const WAWebProtobufsE2E::Message& message, const MessageNodeExtras& extras,
              MessageDebugTimings& timings) const {
    return sender().SendDM(ctx, own, to, id, message, extras, timings);
  }
  auto PreparePeerMessageNode(const Context& ctx, const JID& to, const std::string& id,
                              const WAWebProtobufsE2E::Message& message,
                              MessageDebugTimings& timings) const {
    return sender().PreparePeerMessageNode(ctx, to, id, message, timings);
  }
  auto GetMessageContent(Node first, const WAWebProtobufsE2E::Message& message,
                         std::optional<Node> device_identity,
                         const MessageNodeExtras& extras = {}) const {
    return tamsel::GetMessageContent(std::move(first), message, std::move(device_identity), extras);
  }
  auto PrepareMessageNode(const Context& ctx, const JID& to, const std::string& id,
                          const WAWebProtobufsE2E::Message& message,
                          const std::vector<JID>& participants, ByteView plaintext,
                          std::optional<ByteView> device_sent, const std::string& addressing_mode,
                          const MessageNodeExtras& extras, MessageDebugTimings& timings) const {
    return sender().PrepareMessageNode(ctx, to, id, message, participants, plaintext, device_sent,
                                       addressing_mode, extras, timings);
  }
  auto MakeDeviceIdentityNode() const { return tamsel::MakeDeviceIdentityNode(*core().Store()); }
  auto EncryptMessageForDevices(const Context& ctx, const std::vector<JID>& devices,
                                std::string_view message_id, ByteView plaintext,
                                std::optional<ByteView> device_sent,
                                const AttrMap& extra_attrs) const {
    return messaging().encryptor_.EncryptForDevices(ctx, devices, message_id, plaintext,
                                                    device_sent, extra_attrs);
  }
  auto EncryptMessageForDeviceAndWrap(const Context& ctx, ByteView plaintext, const JID& wire,
                                      const JID& device, const AttrMap& extra_attrs,
                                      const PreKeyBundle* bundle = nullptr) const {
    return messaging().encryptor_.EncryptForDeviceAndWrap(ctx, plaintext, wire, device, extra_attrs,
                                                          bundle);
  }
  auto EncryptMessageForDevice(const Context& ctx, ByteView plaintext, const JID& device,
                               const AttrMap& extra_attrs,
                               const PreKeyBundle* bundle = nullptr) const {
    return messaging().encryptor_.EncryptForDevice(ctx, plaintext, device, extra_attrs, bundle);
  }

  // Upload.
  auto RawUpload(const Context& ctx, const MediaReader& body, std::uint64_t size,
                 ByteView file_hash, MediaType type, bool newsletter,
                 UploadResponse& response) const {
    return media().RawUpload(ctx, body, size, file_hash, type, newsletter, response);
  }

  // Users.
  auto ParseBusinessProfile(const Node& node) const { return tamsel::ParseBusinessProfile(node); }
  void HandleHistoricalPushNames(const Context& ctx,
                                 const std::vector<HistoryPushName>& names) const {
    client_.profiles().HandleHistoricalPushNames(ctx, names);
  }
  void UpdatePushName(const Context& ctx, const JID& user, const JID& jid_alt,
                      std::shared_ptr<const MessageInfo> message, const std::string& name) const {
    client_.profiles().UpdatePushName(ctx, user, jid_alt, std::move(message), name);
  }
  void UpdateBusinessName(const Context& ctx, const JID& user, const JID& jid_alt,
                          std::shared_ptr<const MessageInfo> message,
                          const std::string& name) const {
    client_.profiles().UpdateBusinessName(ctx, user, jid_alt, std::move(message), name);
  }
  auto GetFBIDDevicesInternal(const Context& ctx, const std::vector<JID>& users) const {
    return client_.user_devices().GetFBIDDevicesInternal(ctx, users);
  }
  // Under the lock that device lookups hold, as they call it.
  auto GetFBIDDevices(const Context& ctx, const std::vector<JID>& users) const {
    UserDevices& devices = client_.user_devices();
    return devices.Update([&](UserDevices::Cache&) { return devices.GetFBIDDevices(ctx, users); });
  }
  auto Usync(const Context& ctx, const std::vector<JID>& jids, std::string_view mode,
             std::string_view context, std::vector<Node> query,
             const UsyncQueryExtras* extras = nullptr) const {
    return tamsel::Usync(ctx, QuerySender::Of(core()), jids, mode, context, std::move(query),
                         extras);
  }
  auto ParseBlocklist(const Node& list) const { return client_.blocking().ParseBlocklist(list); }

  // Reporting tokens.
  // True when the client sends reporting tokens and the message has none of a reaction, an
  // encrypted reaction, an encrypted event response or a poll update.
  bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const {
    return tamsel::ShouldIncludeReportingToken(message,
                                               messaging().settings_.send_reporting_tokens);
  }
  auto GetMessageReportingToken(ByteView serialized_message,
                                const WAWebProtobufsE2E::Message& message, const JID& sender,
                                const JID& remote, std::string_view message_id) const {
    return tamsel::GetMessageReportingToken(serialized_message, message, sender, remote,
                                            message_id);
  }

 private:
  Client& core() const { return client_.core(); }
  Messaging& messaging() const { return client_.messaging(); }
  MessageSender& sender() const { return messaging().sender_; }
  MessageReceiver& receiver() const { return messaging().receiver_; }
  MediaClient& media() const { return client_.media(); }
  appstate::AppStateSync& app_state() const { return client_.app_state(); }
  NotificationService& notifications() const { return client_.notifications(); }
  Pairing& pairing() const { return client_.pairing(); }
  OwnAddresses Own() const {
    return {.id = core().Store()->GetJID(), .lid = core().Store()->GetLID()};
  }
  static AttrMap AsVersion3(AttrMap attrs) {
    attrs.insert_or_assign("v", std::string("3"));
    return attrs;
  }

  WhatsAppClient& client_;
};

}  // namespace ostrel::tamsel
