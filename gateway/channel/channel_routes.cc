#include "gateway/channel/channel_routes.h"

#include "contracts/wire/enums.h"
#include "gateway/channel/errors.h"
#include "gateway/core/errors.h"
#include "gateway/http/route.h"

namespace ostrel::gateway {
namespace {

// The metadata that every channel route shares.
ControllerMetadata Route(std::string method, std::string path, std::string operation_id,
                         std::string description, int status, std::vector<std::string> errors) {
  return {.context = "channel",
          .path = std::move(path),
          .method = std::move(method),
          .operation_id = std::move(operation_id),
          .description = std::move(description),
          .tags = {"Channel"},
          .status = status,
          .errors = std::move(errors)};
}

const std::string kChannelMissing(kCodeChannelNotFound);
const std::string kChannelOffline(kCodeChannelNotConnected);
const std::string kInvalid(kValidationFailed);

template <typename Request>
ChannelTarget TargetOf(const Request& request) {
  return {request.id, request.owner_id};
}

}  // namespace

std::vector<ControllerPtr> ChannelControllers(const ChannelUseCases& use_cases) {
  const ChannelUseCases& u = use_cases;
  return {
      JsonController<ListChannelsRequest, ListChannelsOutput>(
          Route("GET", "/channels", "ListChannels", "List channels", 200, {kInvalid}),
          [&u](const Context& ctx, const ListChannelsRequest& r) {
            return u.list.Execute(ctx, r.owner_id, r.limit, r.offset);
          }),
      JsonController<GetOrCreateChannelRequest, GetOrCreateChannelOutput>(
          Route("GET", "/channels/resolve", "GetOrCreateChannel",
                "Get or create channel for current tenant and platform", 200, {kInvalid}),
          [&u](const Context& ctx, const GetOrCreateChannelRequest& r) {
            return u.get_or_create.Execute(ctx, r.platform, r.owner_id);
          }),
      JsonController<CreateWhatsAppChannelRequest, CreateChannelOutput>(
          Route("POST", "/channels/whatsapp", "CreateWhatsAppChannel",
                "Create a new WhatsApp channel", 201,
                {std::string(kCodeChannelNameAlreadyExists), kInvalid}),
          [&u](const Context& ctx, const CreateWhatsAppChannelRequest& r) {
            return u.create.Execute(ctx, r.name, std::string(wire::kPlatformWhatsApp), r.owner_id);
          }),
      JsonController<DeleteChannelRequest, DeleteChannelOutput>(
          Route("DELETE", "/channels/{id}", "DeleteChannel", "Delete a channel", 200,
                {kChannelMissing, kInvalid}),
          [&u](const Context& ctx, const DeleteChannelRequest& r) {
            return u.remove.Execute(ctx, TargetOf(r));
          }),
      JsonController<GetChannelRequest, GetChannelOutput>(
          Route("GET", "/channels/{id}", "GetChannel", "Get channel by ID", 200,
                {kChannelMissing, kInvalid}),
          [&u](const Context& ctx, const GetChannelRequest& r) {
            return u.get.Execute(ctx, TargetOf(r));
          }),
      JsonController<ConnectChannelRequest, ConnectChannelOutput>(
          Route("POST", "/channels/{id}/connect", "ConnectChannel",
                "Connect channel (returns QR code)", 200, {kChannelMissing, kInvalid}),
          [&u](const Context& ctx, const ConnectChannelRequest& r) {
            return u.connect.Execute(ctx, TargetOf(r));
          }),
      JsonController<LogoutChannelRequest, LogoutChannelOutput>(
          Route("DELETE", "/channels/{id}/logout", "LogoutChannel", "Logout channel", 200,
                {kChannelMissing, kChannelOffline, kInvalid}),
          [&u](const Context& ctx, const LogoutChannelRequest& r) {
            return u.logout.Execute(ctx, TargetOf(r));
          }),
      JsonController<SetPresenceRequest, void>(
          Route("PUT", "/channels/{id}/presence", "SetPresence", "Set channel presence", 204,
                {kChannelMissing, kChannelOffline, kInvalid}),
          [&u](const Context& ctx, const SetPresenceRequest& r) {
            return u.set_presence.Execute(ctx, TargetOf(r), r.presence);
          }),
      JsonController<RestartChannelRequest, RestartChannelOutput>(
          Route("POST", "/channels/{id}/restart", "RestartChannel", "Restart channel connection",
                200, {kChannelMissing, kInvalid}),
          [&u](const Context& ctx, const RestartChannelRequest& r) {
            return u.restart.Execute(ctx, TargetOf(r));
          }),
  };
}

}  // namespace ostrel::gateway
