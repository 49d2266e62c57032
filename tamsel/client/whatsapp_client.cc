#include "tamsel/client/whatsapp_client.h"

#include "tamsel/client/dangerous_internals.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/media/media_retry.h"

namespace ostrel::tamsel {
namespace {

GroupCache::SendGroupIQ GroupQueries(Client& core) {
  return [&core](const Context& ctx, std::string_view type, const JID& to, Node content) {
    return core.SendIQ(ctx, {.xmlns = "w:g2",
                             .type = std::string(type),
                             .to = to,
                             .content = std::vector<Node>{std::move(content)}});
  };
}

TrustedContactTokens::SendQuery PrivacyQueries(Client& core) {
  return [&core](const Context& ctx, Node content) {
    return core.SendIQ(ctx, {.xmlns = "privacy",
                             .type = "set",
                             .to = kServerJID,
                             .content = std::vector<Node>{std::move(content)}});
  };
}

std::unique_ptr<appstate::AppStateSync> NewAppStateSync(Client& core,
                                                        std::shared_ptr<Device> device,
                                                        const Logger& log, AppStateLinks links) {
  auto services = appstate::AppStateSync::Services::Of(core);
  services.download = std::move(links.download);
  services.send_peer_message = std::move(links.send_peer_message);
  return std::make_unique<appstate::AppStateSync>(std::move(device), log.Sub("AppState"),
                                                  std::move(services), links.options);
}

}  // namespace

WhatsAppClient::WhatsAppClient(std::shared_ptr<Device> device, Logger log, AppStateLinks app_state)
    : core_(std::make_unique<Client>(device, log)),
      presence_(AccountLink::Of(*core_), receipt_activity_,
                [this] { core_->SendUnifiedSession(); }),
      privacy_(AccountLink::Of(*core_)),
      profiles_(AccountLink::Of(*core_)),
      lookups_(AccountLink::Of(*core_), QuerySender::Of(*core_), profiles_),
      user_devices_(QuerySender::Of(*core_)),
      group_cache_(GroupQueries(*core_), &lids_, &contacts_, core_->Log()),
      groups_(
          {.send_group_iq = GroupQueries(*core_),
           .send_iq = [this](const Context& ctx,
                             InfoQuery query) { return core_->SendIQ(ctx, std::move(query)); },
           .generate_message_id = [this] { return GenerateMessageID(core_->Store()->GetJID()); },
           .cache = &group_cache_,
           .privacy_tokens = &privacy_tokens_,
           .lids = &lids_,
           .contacts = &contacts_,
           .log = core_->Log()}),
      tokens_(privacy_tokens_, &lids_, PrivacyQueries(*core_), core_->background_event_ctx,
              core_->Log()),
      app_state_(NewAppStateSync(*core_, device, log, std::move(app_state))),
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
           .handle_media_retry =
               [this](const Context&, const Node& node) {
                 ClientMediaRetryLink link(*core_);
                 HandleMediaRetryNotification(link, core_->Log(), node);
               },
           .handle_newsletter =
               [this](const Context& ctx, const Node& node) {
                 newsletters_.HandleNewsletterNotification(ctx, node);
               }}) {
  presence_.Register(*core_);
  notifications_.Register(*core_);
}

DangerousInternalClient WhatsAppClient::DangerousInternals() {
  return DangerousInternalClient(*this);
}

}  // namespace ostrel::tamsel
