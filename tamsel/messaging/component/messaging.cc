#include "tamsel/messaging/component/messaging.h"

#include "tamsel/connection/core_internals.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/messaging/builders.h"
#include "tamsel/messaging/status_privacy.h"
#include "tamsel/unwrap/web_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::tamsel {
namespace {

Result<Node> SendIQ(Client& client, const Context& ctx, InfoQuery query) {
  return client.SendIQ(ctx, std::move(query));
}

// Sender names and the buffer clean-up are short store calls; one worker keeps the names of a
// sender in the order their messages came.
constexpr std::size_t kBackgroundWorkers = 1;
constexpr std::size_t kMaxBackgroundQueued = 4096;

std::vector<HistoryPushName> PushNamesOf(const WAWebProtobufsHistorySync::HistorySync& chunk) {
  std::vector<HistoryPushName> names;
  names.reserve(chunk.pushnames_size());
  for (const auto& name : chunk.pushnames()) {
    names.push_back({.id = name.id(), .push_name = name.pushname()});
  }
  return names;
}

// The client's background context as it is whenever background work starts: the owner may set it
// after building the client.
BackgroundContext BackgroundOf(Client& client) {
  return BackgroundContext([&client] { return client.background_event_ctx; });
}

// The device's message-secret store as it is at each call: pairing replaces the stores.
class CurrentMsgSecrets final : public MsgSecretStore {
 public:
  explicit CurrentMsgSecrets(Client& client) : client_(client) {}

  Result<void> PutMessageSecrets(const Context& ctx,
                                 const std::vector<MessageSecretInsert>& inserts) override {
    return client_.Store()->MsgSecrets()->PutMessageSecrets(ctx, inserts);
  }
  Result<void> PutMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                const std::string& id, ByteView secret) override {
    return client_.Store()->MsgSecrets()->PutMessageSecret(ctx, chat, sender, id, secret);
  }
  Result<MessageSecret> GetMessageSecret(const Context& ctx, const JID& chat, const JID& sender,
                                         const std::string& id) override {
    return client_.Store()->MsgSecrets()->GetMessageSecret(ctx, chat, sender, id);
  }

 private:
  Client& client_;
};

// The device's event buffer at each use, since pairing replaces the stores; none unless asked for.
RetryStore RetryStoreOf(Client& client, const Messaging::Settings& settings) {
  if (!settings.use_retry_message_store) return {};
  return [&client] { return client.Store()->EventBuf(); };
}

}  // namespace

struct Messaging::OwnCaches {
  explicit OwnCaches(Client& client)
      : devices(QuerySender::Of(client)),
        groups(
            [&client](const Context& ctx, std::string_view type, const JID& to, Node content) {
              return SendIQ(client, ctx,
                            InfoQuery{.xmlns = "w:g2",
                                      .type = std::string(type),
                                      .to = to,
                                      .content = std::vector<Node>{std::move(content)}});
            },
            client.Store()->LIDs().get(), client.Store()->Contacts().get(), client.Log()),
        tokens(
            *client.Store()->PrivacyTokens(), client.Store()->LIDs().get(),
            [&client](const Context& ctx, Node content) {
              return SendIQ(client, ctx,
                            InfoQuery{.xmlns = "privacy",
                                      .type = "set",
                                      .to = kServerJID,
                                      .content = std::vector<Node>{std::move(content)}});
            },
            BackgroundOf(client), client.Log()),
        privacy(AccountLink::Of(client)),
        profiles(AccountLink::Of(client)),
        lookups(AccountLink::Of(client), QuerySender::Of(client), profiles) {}

  UserDevices devices;
  GroupCache groups;
  ReceiptActivity activity;
  TrustedContactTokens tokens;
  PrivacySettingsService privacy;
  ProfileService profiles;
  AccountLookups lookups;
};

Messaging::Messaging(Client& client, Settings settings, std::optional<Shared> shared)
    : client_(client),
      settings_(std::move(settings)),
      current_secrets_(std::make_unique<CurrentMsgSecrets>(client)),
      secrets_(
          *current_secrets_,
          [&client] {
            return OwnAddresses{.id = client.Store()->GetJID(), .lid = client.Store()->GetLID()};
          },
          *client.clock),
      own_(shared ? nullptr : std::make_unique<OwnCaches>(client)),
      devices_(shared ? shared->devices : own_->devices),
      lookups_(shared ? shared->lookups : own_->lookups),
      groups_(shared ? shared->groups : own_->groups),
      activity_(shared ? shared->activity : own_->activity),
      tokens_(shared ? shared->tokens : own_->tokens),
      privacy_(shared ? shared->privacy : own_->privacy),
      profiles_(shared ? shared->profiles : own_->profiles),
      recent_(RetryStoreOf(client, settings_)),
      encryptor_(
          *client.Store(), locks_,
          [&client](const Context& ctx, const std::vector<JID>& devices) {
            return FetchPreKeysNoError(client, ctx, devices)
                .value_or(std::map<JID, PreKeyBundle>{});
          },
          client.Log(),
          {.auto_trust_identity = [&client] { return client.auto_trust_identity.load(); },
           .messenger_mode = [&client] { return client.messenger_config.has_value(); }},
          [this](const JID& device) { ReportIdentityChange(device); }),
      decryptor_(*client.Store(), locks_, client.Log(),
                 {.auto_trust_identity = [&client] { return client.auto_trust_identity.load(); },
                  .enable_decrypted_event_buffer = settings_.enable_decrypted_event_buffer},
                 [this](const JID& device) { ReportIdentityChange(device); }),
      sender_(
          *client.Store(),
          MessageTransport{
              .wait_response =
                  [&client](const std::string& id) {
                    return CoreInternals(client).WaitResponse(id);
                  },
              .cancel_response = [&client](const std::string& id) { client.CancelResponse(id); },
              .send_node_and_get_data =
                  [&client](const Context& ctx, const Node& node) {
                    return CoreInternals(client).SendNodeAndGetData(ctx, node);
                  },
              .resend =
                  [&client](const Context& ctx, const std::string& id, const Bytes& bytes,
                            const Node& ending, Duration timeout) {
                    return CoreInternals(client).RetryFrame(ctx, "message send", id, bytes, ending,
                                                            timeout);
                  },
              .silenced = [&client] { return client.Silenced(); }},
          DeviceDirectory{.get_user_devices =
                              [this](const Context& ctx, const std::vector<JID>& users) {
                                return devices_.GetUserDevices(ctx, users);
                              },
                          .forget_user = [this](const JID& user) { devices_.Forget(user); },
                          .query_lid = [this](const Context& ctx, const JID& user) -> Result<JID> {
                            TRY_ASSIGN(const auto users, lookups_.GetUserInfo(ctx, {user}));
                            const auto found = users.find(user);
                            return found == users.end() ? JID{} : found->second.lid;
                          }},
          GroupDirectory{.get_cached_group_data = [this](const Context& ctx, const JID& group)
                             -> Result<std::shared_ptr<const GroupDirectory::SendData>> {
                           TRY_ASSIGN(const auto data, groups_.GetCachedGroupData(ctx, group));
                           return std::make_shared<const GroupDirectory::SendData>(
                               GroupDirectory::SendData{.addressing_mode = data->addressing_mode,
                                                        .community_announcement_group =
                                                            data->community_announcement_group,
                                                        .members = data->members});
                         },
                         .forget_group = [this](const JID& group) { groups_.Forget(group); },
                         .status_recipients =
                             [&client](const Context& ctx) {
                               return GetStatusBroadcastRecipients(
                                   ctx,
                                   [&client](const Context& query_ctx, InfoQuery query) {
                                     return SendIQ(client, query_ctx, std::move(query));
                                   },
                                   *client.Store()->Contacts());
                             }},
          recent_, encryptor_, locks_, &tokens_, client.Log(),
          {.send_reporting_tokens = settings_.send_reporting_tokens,
           .messenger_mode = [&client] { return client.messenger_config.has_value(); }}),
      fb_sender_(*client.Store(), sender_, recent_, encryptor_, client.Log()),
      redelivery_(
          {.queue_on_node_thread =
               [&client](std::function<void(const Context&)> work) {
                 return CoreInternals(client).QueueNodeWork(std::move(work));
               },
           .handle_again =
               [this](const Context& ctx, const Node& node, bool handled_before) {
                 receiver_.HandleAgain(ctx, node, handled_before);
               },
           .owner_disconnects = [&client] { return CoreInternals(client).OwnerDisconnects(); },
           .reconnect =
               [&client](std::uint64_t owner_disconnects) {
                 // The same path as a dropped link: the channel stays linked, the status goes
                 // through Disconnected and Connected, and the new login brings the messages
                 // again. Never where the owner would not have the client reconnect by itself.
                 if (!client.enable_auto_reconnect) return false;
                 return CoreInternals(client).ResetConnectionUnlessDisconnected(owner_disconnects);
               },
           .first_wait = [&client] { return client.timings.redelivery_wait; },
           .may_reconnect = [&client] { return client.enable_auto_reconnect.load(); }},
          client.Log(), settings_.redelivery),
      phone_(
          [this](const Context& ctx, WAWebProtobufsE2E::Message& message) -> Result<void> {
            return sender_.SendPeerMessage(ctx, message).second;
          },
          [&client] {
            return OwnAddresses{.id = client.Store()->GetJID(), .lid = client.Store()->GetLID()};
          },
          {.automatic_rerequest = settings_.automatic_rerequest_from_phone,
           .messenger_mode = [&client] { return client.messenger_config.has_value(); },
           .delay = settings_.request_from_phone_delay},
          BackgroundOf(client), client.Log()),
      retries_(*client.Store(), recent_, RetryStoreOf(client, settings_), encryptor_, locks_,
               {.send_node = [&client](const Context& ctx,
                                       const Node& node) { return client.SendNode(ctx, node); },
                .request_from_phone =
                    [this](const Context&, const MessageInfo& info) {
                      // Off the node-handling thread: the request waits for the send slot that
                      // a send holds until its answer, and nothing here depends on it.
                      if (settings_.synchronous_ack) {
                        phone_.RequestSoon(info);
                      } else {
                        phone_.RequestLater(info);
                      }
                    },
                .get_message_for_retry = settings_.get_message_for_retry,
                .pre_retry_callback = settings_.pre_retry_callback,
                .fetch_prekeys =
                    [&client](const Context& ctx, const std::vector<JID>& devices) {
                      return FetchPreKeys(client, ctx, devices);
                    }},
               BackgroundOf(client), client.Log()),
      own_media_connection_(settings_.media ? nullptr
                                            : std::make_unique<ClientMediaConnection>(client)),
      own_media_(settings_.media ? nullptr
                                 : std::make_unique<MediaClient>(*own_media_connection_, client)),
      history_(
          client.Store(),
          {.download =
               [this](const Context& ctx, const DownloadableMessage& blob) {
                 return HistoryMedia().Download(ctx, blob);
               },
           .delete_media =
               [this](const Context& ctx, MediaType type, std::string_view direct_path,
                      ByteView file_enc_sha256, std::string_view enc_handle) {
                 return HistoryMedia().DeleteMedia(ctx, type, direct_path, file_enc_sha256,
                                                   enc_handle);
               },
           .dispatch = [&client](const Event& event) { return client.DispatchEvent(event); },
           .store_push_names =
               [this](const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& chunk) {
                 profiles_.HandleHistoricalPushNames(ctx, PushNamesOf(chunk));
               },
           .send_node = [&client](const Context& ctx,
                                  const Node& node) { return client.SendNode(ctx, node); }},
          settings_.history, BackgroundOf(client), client.Log().Sub("History")),
      protocol_(
          *client.Store(),
          {.queue_history =
               [this](const Context& ctx,
                      std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notice,
                      HistorySyncLoop::Done confirm) {
                 return QueueHistory(ctx, std::move(notice), std::move(confirm));
               },
           .dispatch = [&client](const Event& event) { return client.Dispatch(event); },
           .app_state_recovery = settings_.app_state_recovery,
           .send_node = [&client](const Context& ctx,
                                  const Node& node) { return client.SendNode(ctx, node); }},
          {.manual_history_sync_download = settings_.manual_history_sync_download,
           .disable_manual_history_sync_receipt = settings_.disable_manual_history_sync_receipt},
          BackgroundOf(client), client.Log()),
      receiver_(
          *client.Store(), decryptor_, locks_, activity_,
          {.send_node = [&client](const Context& ctx,
                                  const Node& node) { return client.SendNode(ctx, node); },
           .on_message =
               [&client](const MessageEvent& event) {
                 events::Message message{
                     .info = event.info,
                     .retry_count = event.retry_count,
                     .newsletter_meta = event.newsletter_meta,
                     .raw_message =
                         std::make_shared<WAWebProtobufsE2E::Message>(*event.raw_message)};
                 return client.Dispatch(UnwrapRaw(message));
               },
           .on_fb_message = [&client](const Event& event) { return client.Dispatch(event); },
           .on_undecryptable =
               [&client](const events::UndecryptableMessage& event) {
                 return client.DispatchEvent(event);
               },
           .send_retry_receipt =
               [this](const Context& ctx, const Node& node, const MessageInfo& info,
                      bool identity) {
                 // Making the receipt may store a new pre-key; the next node need not wait, and
                 // the receipt still goes out when the connection that brought the node ends.
                 if (!BackgroundIfAsyncAck(ctx, [this, node, info, identity](const Context& c) {
                       retries_.SendRetryReceipt(c, node, info, identity);
                     })) {
                   client_.Log().Warnf("Dropped the retry receipt for {}", info.id);
                 }
               },
           .on_app_state_keys = settings_.on_app_state_keys,
           .on_protocol_message =
               [this](const Context& ctx, const MessageInfo& info,
                      const WAWebProtobufsE2E::ProtocolMessage& message) {
                 return protocol_.Handle(ctx, info, message);
               },
           .send_protocol_receipt =
               [this](const Context&, const std::string& id, std::string_view type) {
                 protocol_.SendReceiptLater(id, type);
               },
           .request_from_phone =
               [this](const Context&, const Node& node, const MessageInfo& info) {
                 return RequestUnavailable(node, info);
               },
           .cancel_phone_request = [this](const std::string& id) { phone_.Cancel(id); },
           .store_lid_pn = [&client](
                               const Context& ctx, const JID& first,
                               const JID& second) { client.StoreLIDPNMapping(ctx, first, second); },
           .update_push_name =
               [this](const Context& ctx, const MessageInfo& info) {
                 profiles_.UpdatePushName(ctx, info.source.sender, info.source.sender_alt,
                                          std::make_shared<const MessageInfo>(info),
                                          info.push_name);
               },
           .update_business_name =
               [this](const Context& ctx, const MessageInfo& info) {
                 profiles_.UpdateBusinessName(ctx, info.source.sender, info.source.sender_alt,
                                              std::make_shared<const MessageInfo>(info),
                                              info.verified_name->Name());
               },
           .run_in_background =
               [this](std::function<void(const Context&)> work) {
                 if (!RunInBackground(std::move(work))) {
                   client_.Log().Warnf("Dropped background work of a received message");
                 }
               },
           .left_unacknowledged = [this](const Node& node, const MessageInfo& info,
                                         LeftBecause why) { redelivery_.Left(node, info, why); },
           .handled = [this] { redelivery_.Handled(); },
           .hold_behind =
               [this](const Node& node, const MessageInfo& info) {
                 return redelivery_.HoldIfBehind(node, info);
               }},
          client.Log(),
          {.enable_decrypted_event_buffer = settings_.enable_decrypted_event_buffer,
           .synchronous_ack = settings_.synchronous_ack,
           .messenger_mode = [&client] { return client.messenger_config.has_value(); },
           .bot_jid_map = settings_.bot_jid_map,
           .clock = client.clock}),
      background_({}, "received messages", kBackgroundWorkers, kMaxBackgroundQueued) {
  const auto handle_message = [this](const Context& ctx, const Node& node) {
    receiver_.HandleEncryptedMessage(ctx, node);
  };
  client.SetNodeHandler("message", handle_message);
  client.SetNodeHandler("appdata", handle_message);
  client.SetNodeHandler("receipt",
                        [this](const Context& ctx, const Node& node) { HandleReceipt(ctx, node); });
  // Expired tokens go at every login, not only when a message is sent, and every login brings
  // what was left unacknowledged; a disconnection ends every request to the phone still waiting
  // for its delay.
  client.SetLoginHook("messaging", [this](const Context&) {
    redelivery_.LoggedIn();
    tokens_.DeleteExpiredTokens();
  });
  // What is in hand comes again at the next login, and no wait may outlive the connection.
  client.SetDisconnectHook("messaging", [this] {
    redelivery_.Forget();
    phone_.CancelAll();
  });
}

bool Messaging::RequestUnavailable(const Node& node, const MessageInfo& info) {
  // Asked first, then acknowledged, whether acknowledgements are synchronous or not: once
  // acknowledged, nothing would ask for the message again. The request is made off this thread,
  // behind whatever send holds the send slot. One that could not be made for want of a store or
  // of room among the requests waiting, or that was cancelled, keeps the placeholder
  // unacknowledged, in hand, to be asked for again; a failure of the request itself is only
  // logged.
  const Redelivery::Ticket ticket = redelivery_.Defer(node, info);
  phone_.RequestSoon(
      info, [this, node, ticket, id = info.id](const Context& ctx, const Result<void>& made) {
        // Cancelled, as when the client stops, it was not asked either.
        const bool again =
            !made && (IsStoreUnavailable(made.error()) ||
                      made.error().Is(kErrTooManyPhoneRequests) || made.error().Is(kErrCanceled));
        if (!again) {
          if (auto sent = client_.SendNode(ctx, BuildAck(node, 0, settings_.bot_jid_map)); !sent) {
            client_.Log().Warnf("Failed to send acknowledgement for {} {}: {}", node.tag, id,
                                sent.error());
          }
        }
        redelivery_.Resolve(ticket, again);
      });
  return false;
}

Result<void> Messaging::QueueHistory(
    const Context& ctx, std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notice,
    HistorySyncLoop::Done confirm) {
  // The message that carries the notification is acknowledged only once its chunk is stored:
  // acknowledged before, a crash or a stop would lose the chunk, which the phone never sends
  // again. Until then it waits in hand, and one whose chunk was not taken is handled again, from
  // its buffered plaintext, as is one the service delivers again after a new login.
  std::optional<MessageReceiver::Carrier> carrier = receiver_.TakeAcknowledgement();
  if (!carrier) return history_.Enqueue(ctx, std::move(notice), std::move(confirm));
  const Redelivery::Ticket ticket = redelivery_.Defer(carrier->node, carrier->info);
  auto done = [this, carrier = *std::move(carrier), ticket, confirm = std::move(confirm)](
                  const Context& done_ctx, bool taken) {
    if (confirm) confirm(done_ctx, taken);
    if (taken) receiver_.Acknowledge(done_ctx, carrier);
    redelivery_.Resolve(ticket, !taken);
  };
  Result<void> queued = history_.Enqueue(ctx, std::move(notice), std::move(done));
  if (!queued) redelivery_.Resolve(ticket, true);
  return queued;
}

bool Messaging::BackgroundIfAsyncAck(const Context& ctx, std::function<void(const Context&)> work) {
  if (settings_.synchronous_ack) {
    work(ctx);
    return true;
  }
  return RunInBackground(
      [work = std::move(work)](const Context& task_ctx) { work(task_ctx.WithoutCancel()); });
}

Messaging::~Messaging() {
  Stop();
  client_.SetNodeHandler("message", {});
  client_.SetNodeHandler("appdata", {});
  client_.SetNodeHandler("receipt", {});
  client_.SetLoginHook("messaging", {});
  client_.SetDisconnectHook("messaging", {});
}

void Messaging::Stop() {
  // First, so that a node handler waiting for room in the history queue returns.
  history_.Stop();
  // A retry answer reports a changed identity through the background worker, whose retry receipts
  // ask the phone: each ends before what it posts to. A request to the phone reports through the
  // background worker too, which then refuses it, as every part that has stopped does.
  retries_.Stop();
  background_.Stop();
  phone_.Stop();
}

void Messaging::ReportIdentityChange(const JID& device) {
  // From a task of its own: the decryption that found the change holds the device's session
  // lock, and the event handlers may take their time.
  const events::IdentityChange event{
      .jid = device, .timestamp = client_.clock->Now(), .implicit = true};
  if (!RunInBackground([this, event](const Context&) { client_.DispatchEvent(event); })) {
    client_.Log().Warnf("Dropped the identity change of {}", device);
  }
}

bool Messaging::RunInBackground(std::function<void(const Context&)> work) {
  return background_.Submit([this, work = std::move(work)](const Context& task_ctx) {
    BackgroundOf(client_).Run(task_ctx, work);
  });
}

MediaClient& Messaging::HistoryMedia() {
  return settings_.media != nullptr ? *settings_.media : *own_media_;
}

void Messaging::HandleReceipt(const Context& ctx, const Node& node) {
  const OwnAddresses own{.id = client_.Store()->GetJID(), .lid = client_.Store()->GetLID()};
  HandleReceiptNode(
      ctx, node, own, settings_.synchronous_ack,
      {.send_node = [this](const Context& send_ctx,
                           const Node& ack) { return client_.SendNode(send_ctx, ack); },
       .dispatch = [this](const Event& event) { return client_.DispatchEvent(event); },
       .on_retry = [this](const Receipt& receipt,
                          const Node& retry) { retries_.TryHandleRetryReceipt(receipt, retry); }},
      client_.Log());
}

Result<void> Messaging::WaitIdle(const Context& ctx) {
  TRY(background_.WaitIdle(ctx));
  TRY(retries_.WaitIdle(ctx));
  return phone_.WaitIdle(ctx);
}

std::pair<SendResponse, Result<void>> Messaging::RevokeMessage(const Context& ctx, const JID& chat,
                                                               const std::string& id) {
  const OwnAddresses own{.id = client_.Store()->GetJID(), .lid = client_.Store()->GetLID()};
  WAWebProtobufsE2E::Message revoke = BuildRevoke(chat, JID{}, id, own);
  return sender_.SendMessage(ctx, chat, revoke);
}

Result<void> Messaging::SetDisappearingTimer(const Context& ctx, const JID& chat, Duration timer,
                                             Time setting_time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timer).count();
  if (chat.server == kUserServer || chat.server == kLidServer) {
    if (setting_time.IsZero()) setting_time = client_.clock->Now();
    WAWebProtobufsE2E::Message message = BuildDisappearingTimer(timer, setting_time);
    return sender_.SendMessage(ctx, chat, message).second;
  }
  if (chat.server == kGroupServer) {
    Node content = seconds == 0 ? MakeNode("not_ephemeral")
                                : MakeNode("ephemeral", {{"expiration", std::to_string(seconds)}});
    auto answer = client_.SendIQ(ctx, InfoQuery{.xmlns = "w:g2",
                                                .type = "set",
                                                .to = chat,
                                                .content = std::vector<Node>{std::move(content)}});
    if (!answer && answer.error().Is(kErrIQBadRequest)) {
      return Fail(Error(kErrInvalidDisappearingTimer).CausedBy(answer.error()));
    }
    TRY(answer);
    return {};
  }
  return Fail("can't set disappearing time in a {} chat", chat.server);
}

Result<void> Messaging::MarkRead(const Context& ctx, const std::vector<std::string>& ids,
                                 Time timestamp, const JID& chat, const JID& sender,
                                 std::optional<std::string_view> type) {
  // The setting is only looked up where it can matter.
  const bool read_receipts_off = chat.server != kNewsletterServer &&
                                 type.value_or(receipt_type::kRead) == receipt_type::kRead &&
                                 privacy_.Get(ctx).read_receipts == "none";
  TRY_ASSIGN(const Node receipt,
             BuildReadReceipt(ids, timestamp, chat, sender, type, read_receipts_off));
  return client_.SendNode(ctx, receipt);
}

}  // namespace ostrel::tamsel
