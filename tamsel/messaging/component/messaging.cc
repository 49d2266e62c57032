#include "tamsel/messaging/component/messaging.h"

#include "tamsel/connection/core_internals.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/messaging/builders.h"
#include "tamsel/messaging/status_privacy.h"
#include "tamsel/unwrap/web_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

Result<Node> SendIQ(Client& client, const Context& ctx, InfoQuery query) {
  return client.SendIQ(ctx, std::move(query));
}

}  // namespace

Messaging::Messaging(Client& client, Settings settings)
    : client_(client),
      settings_(settings),
      devices_(QuerySender::Of(client)),
      groups_(
          [&client](const Context& ctx, std::string_view type, const JID& to, Node content) {
            return SendIQ(client, ctx,
                          InfoQuery{.xmlns = "w:g2",
                                    .type = std::string(type),
                                    .to = to,
                                    .content = std::vector<Node>{std::move(content)}});
          },
          client.Store()->LIDs().get(), client.Store()->Contacts().get(), client.Log()),
      recent_(settings.use_retry_message_store ? client.Store()->EventBuf().get() : nullptr),
      encryptor_(*client.Store(), locks_,
                 [&client](const Context& ctx, const std::vector<JID>& devices) {
                   return FetchPreKeysNoError(client, ctx, devices)
                       .value_or(std::map<JID, PreKeyBundle>{});
                 },
                 client.Log(), {.auto_trust_identity = client.auto_trust_identity.load()}),
      decryptor_(*client.Store(), locks_, client.Log(),
                 {.auto_trust_identity = client.auto_trust_identity.load(),
                  .enable_decrypted_event_buffer = settings.enable_decrypted_event_buffer}),
      tokens_(
          *client.Store()->PrivacyTokens(), client.Store()->LIDs().get(),
          [&client](const Context& ctx, Node content) {
            return SendIQ(client, ctx,
                          InfoQuery{.xmlns = "privacy",
                                    .type = "set",
                                    .to = kServerJID,
                                    .content = std::vector<Node>{std::move(content)}});
          },
          client.background_event_ctx, client.Log()),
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
                  }},
          DeviceDirectory{.get_user_devices =
                              [this](const Context& ctx, const std::vector<JID>& users) {
                                return devices_.GetUserDevices(ctx, users);
                              },
                          .forget_user = [this](const JID& user) { devices_.Forget(user); }},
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
                                   *client.Store()->Contacts(), client.Store()->GetJID());
                             }},
          recent_, encryptor_, locks_, &tokens_, client.Log(),
          {.send_reporting_tokens = settings.send_reporting_tokens}),
      phone_(
          [this](const Context& ctx, WAWebProtobufsE2E::Message& message) -> Result<void> {
            return sender_.SendPeerMessage(ctx, message).second;
          },
          [&client] {
            return OwnAddresses{.id = client.Store()->GetJID(), .lid = client.Store()->GetLID()};
          },
          {.automatic_rerequest = settings.automatic_rerequest_from_phone},
          client.background_event_ctx, client.Log()),
      retries_(*client.Store(), recent_,
               settings.use_retry_message_store ? client.Store()->EventBuf().get() : nullptr,
               encryptor_, locks_,
               {.send_node = [&client](const Context& ctx,
                                       const Node& node) { return client.SendNode(ctx, node); },
                .request_from_phone =
                    [this](const Context&, const MessageInfo& info) { phone_.RequestLater(info); }},
               client.background_event_ctx, client.Log()),
      receiver_(
          *client.Store(), decryptor_, locks_, activity_,
          {.send_node = [&client](const Context& ctx,
                                  const Node& node) { return client.SendNode(ctx, node); },
           .on_message =
               [&client](const MessageEvent& event) {
                 events::Message message{
                     .info = event.info,
                     .retry_count = event.retry_count,
                     .raw_message =
                         std::make_shared<WAWebProtobufsE2E::Message>(*event.raw_message)};
                 return client.DispatchEvent(UnwrapRaw(message));
               },
           .on_fb_message = [&client](const Event& event) { return client.DispatchEvent(event); },
           .on_undecryptable =
               [&client](const UndecryptableMessageEvent& event) {
                 client.Log().Warnf("Could not decrypt message {} from {}", event.info.id,
                                    event.info.source.sender);
                 return false;
               },
           .send_retry_receipt =
               [this](const Context& ctx, const Node& node, const MessageInfo& info,
                      bool identity) { retries_.SendRetryReceipt(ctx, node, info, identity); },
           .request_from_phone = [this](const Context& ctx,
                                        const MessageInfo& info) { phone_.RequestNow(ctx, info); },
           .cancel_phone_request = [this](const std::string& id) { phone_.Cancel(id); },
           .store_lid_pn =
               [&client](const Context& ctx, const JID& first, const JID& second) {
                 client.StoreLIDPNMapping(ctx, first, second);
               }},
          client.Log(), settings.enable_decrypted_event_buffer) {
  const auto handle_message = [this](const Context& ctx, const Node& node) {
    receiver_.HandleEncryptedMessage(ctx, node);
  };
  client.SetNodeHandler("message", handle_message);
  client.SetNodeHandler("appdata", handle_message);
  client.SetNodeHandler("receipt",
                        [this](const Context& ctx, const Node& node) { HandleReceipt(ctx, node); });
}

Messaging::~Messaging() {
  client_.SetNodeHandler("message", {});
  client_.SetNodeHandler("appdata", {});
  client_.SetNodeHandler("receipt", {});
}

void Messaging::HandleReceipt(const Context& ctx, const Node& node) {
  const OwnAddresses own{.id = client_.Store()->GetJID(), .lid = client_.Store()->GetLID()};
  auto receipts = ParseReceipt(node, own, client_.Log());
  if (!receipts) {
    client_.Log().Warnf("Failed to parse receipt: {}", receipts.error());
  } else {
    for (const Receipt& receipt : *receipts) {
      if (receipt.type == receipt_type::kRetry) retries_.TryHandleRetryReceipt(receipt, node);
    }
  }
  if (auto sent = client_.SendNode(ctx, BuildAck(node)); !sent) {
    client_.Log().Warnf("Failed to send acknowledgement for receipt: {}", sent.error());
  }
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
  TRY_ASSIGN(const Node receipt, BuildReadReceipt(ids, timestamp, chat, sender, type, false));
  return client_.SendNode(ctx, receipt);
}

}  // namespace ostrel::tamsel
