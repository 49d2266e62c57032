#include "gateway/channel/controllers.h"

#include <string>
#include <utility>

#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"
#include "gateway/core/errors.h"
#include "gateway/http/route.h"

namespace ostrel::gateway {
namespace {

template <typename F>
struct ExecuteOf;
template <typename H, typename Out, typename In>
struct ExecuteOf<Result<Out> (H::*)(const Context&, const In&) const> {
  using Input = In;
  using Output = Out;
};
// A use case that takes its input apart, as a send does.
template <typename H, typename Out, typename In>
struct ExecuteOf<Result<Out> (H::*)(const Context&, In) const> {
  using Input = In;
  using Output = Out;
};

// One row of the route table: where the route is, what the document says of it, and its status.
struct RouteRow {
  std::string_view context;
  std::string_view method;
  std::string_view path;
  std::string_view controller;  // the operation: the controller's name less "Controller"
  std::string_view description;
  int status;
  std::vector<std::string> errors;
};

// Each route's answer is documented under its operation's name and "Output" (SendTextOutput), even
// where several routes answer with one record.
ControllerMetadata MetadataOf(const RouteRow& row) {
  const bool messaging = row.context == "messaging";
  return {.context = std::string(row.context),
          .path = std::string(row.path),
          .method = std::string(row.method),
          .operation_id = std::string(row.controller),
          .description = std::string(row.description),
          .tags = {messaging ? "Messaging" : "Channel"},
          .status = row.status,
          .errors = row.errors,
          .response_name = fmt::format("{}Output", row.controller)};
}

// The controller of `handler`: its input is the decoded request, its output the body.
template <typename Handler>
ControllerPtr Mount(const Handler& handler, const RouteRow& row) {
  using Traits = ExecuteOf<decltype(&Handler::Execute)>;
  using Input = typename Traits::Input;
  return JsonController<Input, typename Traits::Output>(
      MetadataOf(row), [&handler](const Context& ctx, Input&& input) {
        return handler.Execute(ctx, std::move(input));
      });
}

const std::string kChannelNotFoundCode = "INTEGRATION_NOT_FOUND";
const std::string kChannelNotConnectedCode = "INTEGRATION_NOT_CONNECTED";
const std::string kValidationCode = "VALIDATION_FAILED";
const std::string kInvalidRemoteIdCode = std::string(CodeInvalidRemoteID);
const std::string kSendFailedCode = std::string(CodeMessageSendFailed);

// A messaging route's list: the channel's codes, the route's own, then "VALIDATION_FAILED".
std::vector<std::string> Standard(std::vector<std::string> extra = {}) {
  std::vector<std::string> codes = {kChannelNotFoundCode, kChannelNotConnectedCode};
  codes.insert(codes.end(), extra.begin(), extra.end());
  codes.push_back(kValidationCode);
  return codes;
}

// A send's list: a recipient that is no address, a failed send, a message too large to send, and
// the route's own codes.
std::vector<std::string> Sending(std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(),
               {kInvalidRemoteIdCode, kSendFailedCode, std::string(CodeMessageTooLong)});
  return Standard(std::move(extra));
}

// A send of media adds the address that cannot be fetched and the media beyond the limit.
std::vector<std::string> SendingMedia() {
  return Sending({std::string(CodeInvalidMediaURL), std::string(CodeMediaTooLarge)});
}

// The test ingress request: the channel, and the owner of the event it raises.
struct TestIngressRequest {
  std::string channel_id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("TestIngressRequest",
                        json::Field("channelId", &TestIngressRequest::channel_id)
                            .Name("ChannelID")
                            .Rules("required,uuid"),
                        json::Field("X-Owner-Id", &TestIngressRequest::owner_id)
                            .Name("OwnerID")
                            .Rules("required,uuid")
                            .From("header:X-Owner-Id")
                            .Hidden());
  }
};

}  // namespace

std::vector<ControllerPtr> NewChannelControllers(const ChannelUseCases& uc) {
  const auto& ch = "channel";
  const auto& msg = "messaging";
  const std::vector<std::string> found = {kChannelNotFoundCode, kValidationCode};
  const std::vector<std::string> live = {kChannelNotFoundCode, kChannelNotConnectedCode,
                                         kValidationCode};
  const std::vector<std::string> remote = {kChannelNotFoundCode, kChannelNotConnectedCode,
                                           kInvalidRemoteIdCode, kValidationCode};

  // The create route always creates a WhatsApp channel.
  const CreateChannelHandler& create = uc.create_channel;
  ControllerMetadata create_metadata =
      MetadataOf({ch,
                  "POST",
                  "/channels/whatsapp",
                  "CreateWhatsAppChannel",
                  "Create a new WhatsApp channel",
                  201,
                  {"INTEGRATION_NAME_ALREADY_EXISTS", kValidationCode}});
  create_metadata.response_name.clear();  // its record's own name, CreateChannelOutput
  ControllerPtr create_route = JsonController<CreateChannelInput, CreateChannelOutput>(
      std::move(create_metadata), [&create](const Context& ctx, const CreateChannelInput& input) {
        CreateChannelInput whatsapp = input;
        whatsapp.platform = wire::kPlatformWhatsApp;
        return create.Execute(ctx, whatsapp);
      });

  return {
      std::move(create_route),
      Mount(uc.list_channels,
            {ch, "GET", "/channels", "ListChannels", "List channels", 200, {kValidationCode}}),
      Mount(uc.get_channel,
            {ch, "GET", "/channels/{id}", "GetChannel", "Get channel by ID", 200, found}),
      Mount(uc.delete_channel,
            {ch, "DELETE", "/channels/{id}", "DeleteChannel", "Delete a channel", 200, found}),
      Mount(uc.connect_channel, {ch, "POST", "/channels/{id}/connect", "ConnectChannel",
                                 "Connect channel (returns QR code)", 200, live}),
      Mount(uc.restart_channel, {ch, "POST", "/channels/{id}/restart", "RestartChannel",
                                 "Restart channel connection", 200, live}),
      Mount(uc.logout_channel,
            {ch, "DELETE", "/channels/{id}/logout", "LogoutChannel", "Logout channel", 200, live}),
      Mount(uc.set_presence,
            {ch,
             "PUT",
             "/channels/{id}/presence",
             "SetPresence",
             "Set channel presence",
             204,
             {kChannelNotFoundCode, kChannelNotConnectedCode, std::string(CodeInvalidPresenceType),
              kSendFailedCode, kValidationCode}}),
      Mount(uc.get_or_create_channel, {ch,
                                       "GET",
                                       "/channels/resolve",
                                       "GetOrCreateChannel",
                                       "Get or create channel for current tenant and platform",
                                       200,
                                       {kValidationCode}}),
      Mount(uc.send_text,
            {msg, "POST", "/messages/text", "SendText", "Send a text message", 201, Sending()}),
      Mount(uc.send_media, {msg, "POST", "/messages/media", "SendMedia", "Send a media message",
                            201, SendingMedia()}),
      Mount(uc.check_is_on_platform, {msg, "POST", "/messages/check-number", "CheckIsOnPlatform",
                                      "Check if identifiers are on the platform", 200,
                                      Standard({"EMPTY_NUMBER_LIST", kSendFailedCode})}),
      Mount(uc.delete_message,
            {msg, "DELETE", "/messages/delete", "DeleteMessage", "Delete a message", 200,
             Standard({kInvalidRemoteIdCode, kSendFailedCode, std::string(CodeCannotEditOthers),
                       std::string(CodeMessageAlreadyDeleted)})}),
      Mount(uc.send_image, {msg, "POST", "/messages/image", "SendImage", "Send an image message",
                            201, SendingMedia()}),
      Mount(uc.send_video, {msg, "POST", "/messages/video", "SendVideo", "Send a video message",
                            201, SendingMedia()}),
      Mount(uc.send_file, {msg, "POST", "/messages/file", "SendFile",
                           "Send a file/document message", 201, SendingMedia()}),
      Mount(uc.send_audio, {msg, "POST", "/messages/audio", "SendAudio", "Send an audio message",
                            201, SendingMedia()}),
      Mount(uc.send_sticker, {msg, "POST", "/messages/sticker", "SendSticker",
                              "Send a sticker message", 201, SendingMedia()}),
      Mount(uc.send_link, {msg, "POST", "/messages/link", "SendLink", "Send a link with preview",
                           201, Sending()}),
      Mount(uc.send_location, {msg, "POST", "/messages/location", "SendLocation",
                               "Send a location message", 201, Sending({"INVALID_COORDINATES"})}),
      Mount(uc.send_contact, {msg, "POST", "/messages/contact", "SendContact",
                              "Send a contact card message", 201, Sending({"EMPTY_CONTACT_LIST"})}),
      Mount(uc.send_reaction,
            {msg, "POST", "/messages/reaction", "SendReaction", "Send a reaction to a message", 200,
             Sending({std::string(CodeMessageNotFound)})}),
      Mount(uc.send_poll, {msg, "POST", "/messages/poll", "SendPoll", "Send a poll message", 201,
                           Sending({"TOO_FEW_POLL_OPTIONS", "TOO_MANY_POLL_OPTIONS"})}),
      Mount(uc.send_list, {msg, "POST", "/messages/list", "SendList", "Send a list message", 201,
                           Sending({"EMPTY_SECTIONS"})}),
      Mount(uc.send_button, {msg, "POST", "/messages/button", "SendButton", "Send a button message",
                             201, Sending({"TOO_MANY_BUTTONS"})}),
      Mount(uc.send_status, {msg, "POST", "/messages/status", "SendStatus",
                             "Send a status/story update", 201, SendingMedia()}),
      Mount(uc.edit_message,
            {msg, "PUT", "/messages/edit", "EditMessage", "Edit an existing message", 200,
             Standard({kInvalidRemoteIdCode, std::string(CodeMessageTooLong), kSendFailedCode,
                       std::string(CodeCannotEditOthers), std::string(CodeMessageDeleted)})}),
      Mount(uc.forward_message,
            {msg, "POST", "/messages/forward", "ForwardMessage",
             "Forward a message to another chat", 201,
             Sending({std::string(CodeMessageNotFound), std::string(CodeUnsupportedMediaType),
                      std::string(CodeInvalidMediaURL), std::string(CodeMediaTooLarge)})}),
      Mount(uc.send_chat_presence,
            {msg, "POST", "/messages/presence", "SendChatPresence", "Send chat presence indicator",
             200, Standard({kInvalidRemoteIdCode, kSendFailedCode})}),
      Mount(uc.pin_remote, {ch, "POST", SpecOf(RemoteAction::kPin).path, "PinRemote",
                            SpecOf(RemoteAction::kPin).description, 204, remote}),
      Mount(uc.unpin_remote, {ch, "POST", SpecOf(RemoteAction::kUnpin).path, "UnpinRemote",
                              SpecOf(RemoteAction::kUnpin).description, 204, remote}),
      Mount(uc.archive_remote, {ch, "POST", SpecOf(RemoteAction::kArchive).path, "ArchiveRemote",
                                SpecOf(RemoteAction::kArchive).description, 204, remote}),
      Mount(uc.unarchive_remote,
            {ch, "POST", SpecOf(RemoteAction::kUnarchive).path, "UnarchiveRemote",
             SpecOf(RemoteAction::kUnarchive).description, 204, remote}),
      Mount(uc.mute_remote, {ch, "POST", SpecOf(RemoteAction::kMute).path, "MuteRemote",
                             SpecOf(RemoteAction::kMute).description, 204, remote}),
      Mount(uc.unmute_remote, {ch, "POST", SpecOf(RemoteAction::kUnmute).path, "UnmuteRemote",
                               SpecOf(RemoteAction::kUnmute).description, 204, remote}),
      Mount(uc.mark_remote_as_unread,
            {ch, "POST", SpecOf(RemoteAction::kMarkAsUnread).path, "MarkRemoteAsUnread",
             SpecOf(RemoteAction::kMarkAsUnread).description, 204, remote}),
      Mount(uc.mark_remote_as_seen,
            {ch, "POST", SpecOf(RemoteAction::kMarkAsSeen).path, "MarkRemoteAsSeen",
             SpecOf(RemoteAction::kMarkAsSeen).description, 204, remote}),
  };
}

std::vector<ControllerPtr> NewTestIngressControllers(bool enabled, InternalMediator& mediator) {
  if (!enabled) return {};
  ControllerMetadata metadata{
      .context = "channel",
      .path = "/channels/_test/gateway",
      .method = "POST",
      .operation_id = "TestIngress",
      .description =
          "TEST-ONLY: raise channel.gateway_connected through the gateway's own production chain",
      .tags = {"Channel"},
      .status = 204,
      .errors = {kValidationCode},
      .undocumented = true};
  metadata.request = &json::Describe<TestIngressRequest>;
  return {
      MakeController(std::move(metadata), [&mediator](Request& request, ResponseWriter& writer) {
        const Result<TestIngressRequest> input = DecodeRequest<TestIngressRequest>(request);
        if (!input) return RespondError(writer, input.error());
        const Result<Uuid> channel = Uuid::Parse(input->channel_id);
        if (!channel) {
          return RespondError(writer, NewBaseError(kValidationFailed, "channelId must be a uuid"));
        }
        const DomainEventPtr event = MakeEvent(
            event_names::kGatewayConnected, *channel, input->owner_id,
            wire::ChannelConnectedPayload{.channel_id = *channel,
                                          .platform = std::string(wire::kPlatformWhatsApp),
                                          .owner_id = input->owner_id});
        if (auto dispatched = mediator.Dispatch(request.context, event); !dispatched) {
          return RespondError(writer, dispatched.error());
        }
        writer.WriteHeader(204);
      })};
}

}  // namespace ostrel::gateway
