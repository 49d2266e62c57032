#include "tamsel/client/whatsapp_client.h"

#include "tamsel/client/dangerous_internals.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/media/media_retry.h"
#include "tamsel/media/media_type.h"
#include "tamsel/messaging/message_id.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel {
namespace {

TrustedContactTokens::SendQuery PrivacyQueries(Client& core) {
  return [&core](const Context& ctx, Node content) {
    return core.SendIQ(ctx, {.xmlns = "privacy",
                             .type = "set",
                             .to = kServerJID,
                             .content = std::vector<Node>{std::move(content)}});
  };
}

std::unique_ptr<Client> NewCore(std::shared_ptr<Device> device, const Logger& log,
                                ServiceSettings service) {
  auto core = std::make_unique<Client>(std::move(device), log);
  core->service = std::move(service);
  return core;
}

}  // namespace

WhatsAppClient::WhatsAppClient(std::shared_ptr<Device> device, Logger log,
                               WhatsAppClientOptions options)
    : core_(NewCore(device, log, options.service)),
      options_(std::move(options)),
      presence_(AccountLink::Of(*core_), receipt_activity_,
                [this] { core_->SendUnifiedSession(); }),
      privacy_(AccountLink::Of(*core_)),
      profiles_(AccountLink::Of(*core_)),
      lookups_(AccountLink::Of(*core_), QuerySender::Of(*core_), profiles_),
      user_devices_(QuerySender::Of(*core_)),
      group_cache_([this](const Context& ctx, std::string_view type, const JID& to,
                          Node content) { return SendGroupIQ(ctx, type, to, std::move(content)); },
                   &lids_, &contacts_, core_->Log()),
      groups_({.send_group_iq =
                   [this](const Context& ctx, std::string_view type, const JID& to, Node content) {
                     return SendGroupIQ(ctx, type, to, std::move(content));
                   },
               .send_iq = [this](const Context& ctx,
                                 InfoQuery query) { return core_->SendIQ(ctx, std::move(query)); },
               .generate_message_id = [this] { return GenerateMessageID(); },
               .cache = &group_cache_,
               .privacy_tokens = &privacy_tokens_,
               .lids = &lids_,
               .contacts = &contacts_,
               .log = core_->Log()}),
      tokens_(privacy_tokens_, &lids_, PrivacyQueries(*core_),
              BackgroundContext([this] { return core_->background_event_ctx; }), core_->Log()),
      media_(media_connection_, *core_, options_.media),
      messaging_(std::make_unique<Messaging>(*core_, MessagingSettings(),
                                             Messaging::Shared{.devices = user_devices_,
                                                               .lookups = lookups_,
                                                               .groups = group_cache_,
                                                               .activity = receipt_activity_,
                                                               .tokens = tokens_,
                                                               .privacy = privacy_,
                                                               .profiles = profiles_})),
      app_state_([&] {
        auto services = appstate::AppStateSync::Services::Of(*core_);
        services.download = [this](const Context& ctx,
                                   const WAServerSync::ExternalBlobReference& blob) {
          return DangerousInternals().DownloadExternalAppStateBlob(ctx, blob);
        };
        services.send_peer_message = [this](const Context& ctx,
                                            const WAWebProtobufsE2E::Message& message) {
          WAWebProtobufsE2E::Message copy = message;
          return messaging_->SendPeerMessage(ctx, copy).second;
        };
        return std::make_unique<appstate::AppStateSync>(
            device, log.Sub("AppState"), std::move(services), options_.app_state, *options_.clock);
      }()),
      notifications_(
          {.link = AccountLink::Of(*core_),
           .user_devices = &user_devices_,
           .groups = &group_cache_,
           .privacy_settings = &privacy_,
           .tokens = &tokens_,
           .upload_prekeys = [this](const Context& ctx) { UploadPreKeys(*core_, ctx, false); },
           .fetch_app_state =
               [this](const Context& ctx, const std::string& collection) {
                 return app_state_->FetchAppState(ctx, collection, false, false);
               },
           .handle_media_retry = [this](const Context&,
                                        const Node& node) { HandleMediaRetryNotification(node); },
           .handle_code_pair =
               [this](const Context& ctx, const Node& node) {
                 pairing_.TryHandleCodePairNotification(ctx, node);
               },
           .handle_newsletter =
               [this](const Context& ctx, const Node& node) {
                 newsletters_.HandleNewsletterNotification(ctx, node);
               },
           .newsletter_joined =
               [this](const json::Value& metadata) {
                 newsletters_.HandleNewsletterJoin(metadata);
               }}) {
  notifications_.synchronous_ack = options_.messaging.synchronous_ack;
  presence_.Register(*core_);
  notifications_.Register(*core_);
}

WhatsAppClient::~WhatsAppClient() {
  CoreInternals(*core_).Stop();
  // Retry answers need no connection, and report what they find through messaging's background
  // worker: both end here, before any component goes and while the event handlers still hear.
  messaging_->Stop();
  core_->RemoveEventHandlers();
}

Messaging::Settings WhatsAppClient::MessagingSettings() {
  Messaging::Settings settings = options_.messaging;
  settings.media = &media_;
  // The app-state component comes later; the answers arrive once the client is connected.
  settings.app_state_recovery = [this](
                                    const Context& ctx, const std::string& request_id,
                                    const std::vector<const AppStateRecoveryResponse*>& results) {
    return app_state_->HandleAppStateRecovery(ctx, request_id, results);
  };
  // The phone's key shares start the sync of the collections they unlock; a hook of the caller's
  // is told after.
  settings.on_app_state_keys = [this, also = std::move(settings.on_app_state_keys)](
                                   const Context& ctx, const std::vector<Bytes>& key_ids) {
    app_state_->HandleKeyShare(key_ids);
    if (also) also(ctx, key_ids);
  };
  return settings;
}

Result<Node> WhatsAppClient::SendGroupIQ(const Context& ctx, std::string_view type, const JID& to,
                                         Node content) {
  return core_->SendIQ(ctx, {.xmlns = "w:g2",
                             .type = std::string(type),
                             .to = to,
                             .content = std::vector<Node>{std::move(content)}});
}

void WhatsAppClient::HandleMediaRetryNotification(const Node& node) {
  ClientMediaRetryLink link(*core_);
  tamsel::HandleMediaRetryNotification(link, core_->Log(), node);
}

Result<void> WhatsAppClient::Logout(const Context& ctx) {
  // Not connected, the logout itself fails.
  if (core_->IsConnected()) {
    TRY_PREFIX(core_->HandleReceivedNodes(ctx.WithTimeout(core_->timings.default_iq_timeout)),
               "logout: the messages received before it are not handled yet");
  }
  if (const std::size_t held = messaging_->redelivery().held(); held > 0) {
    return Fail(Error(kErrReceivedNotStored,
                      fmt::format("{}: {} left unacknowledged; the device stays linked",
                                  kErrReceivedNotStored.text(), held)));
  }
  return core_->Logout(ctx);
}

MessageID WhatsAppClient::GenerateMessageID() const {
  return GenerateClientMessageID(core_->Store()->GetJID(), core_->messenger_config.has_value());
}

Result<std::vector<StatusPrivacy>> WhatsAppClient::GetStatusPrivacy(const Context& ctx) {
  return tamsel::GetStatusPrivacy(ctx, [this](const Context& query_ctx, InfoQuery query) {
    return core_->SendIQ(query_ctx, std::move(query));
  });
}

Result<void> WhatsAppClient::SendMediaRetryReceipt(const Context& ctx, const MessageInfo& message,
                                                   ByteView media_key) {
  ClientMediaRetryLink link(*core_);
  return tamsel::SendMediaRetryReceipt(ctx, link, message, media_key);
}

Result<Node> WhatsAppClient::GetServerPushNotificationConfig(const Context& ctx) {
  return tamsel::GetServerPushNotificationConfig(*core_, ctx);
}

Result<void> WhatsAppClient::RegisterForPushNotifications(const Context& ctx,
                                                          const PushConfig& push_config) {
  return tamsel::RegisterForPushNotifications(*core_, ctx, push_config);
}

DangerousInternalClient WhatsAppClient::DangerousInternals() {
  return DangerousInternalClient(*this);
}

}  // namespace ostrel::tamsel
