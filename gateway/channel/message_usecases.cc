#include "gateway/channel/message_usecases.h"

#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"
#include "gateway/channel/lifecycle_usecases.h"

namespace ostrel::gateway {

Result<SuccessOutput> EditMessageHandler::Execute(const Context& ctx,
                                                  const EditMessageInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  if (auto edited = resolved.live->EditMessage(ctx, input.remote_id, input.message_id, input.text);
      !edited) {
    if (edited.error().Is(kErrTooLargeToSend)) {
      return Fail(ChannelError(CodeMessageTooLong, "message is too long to send", edited.error()));
    }
    return Fail(MessageFailureError(edited.error()));
  }
  return SuccessOutput{};
}

Result<SuccessOutput> DeleteMessageHandler::Execute(const Context& ctx,
                                                    const DeleteMessageInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  if (auto deleted = resolved.live->DeleteMessage(ctx, input.remote_id, input.message_id);
      !deleted) {
    return Fail(MessageFailureError(deleted.error()));
  }
  const entities::Channel& channel = resolved.channel;
  const DomainEventPtr event =
      MakeEvent(event_names::kMessageDeleted, channel.id.UUID(), channel.owner_id,
                ChannelMessageDeletedPayload{.channel_id = channel.id.UUID(),
                                             .message_id = input.message_id,
                                             .remote_id = input.remote_id,
                                             .platform = channel.platform,
                                             .owner_id = channel.owner_id});
  TRY(uow_.Execute(ctx, [&](const Context& tx) { return domain_event_repo_.Save(tx, event); }));
  return SuccessOutput{};
}

Result<SuccessOutput> SendChatPresenceHandler::Execute(const Context& ctx,
                                                       const SendChatPresenceInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  if (auto sent = resolved.live->SendChatPresence(ctx, input.remote_id, input.presence); !sent) {
    return Fail(RemoteIdError(sent.error()));
  }
  return SuccessOutput{};
}

Result<void> SetPresenceHandler::Execute(const Context& ctx, const SetPresenceInput& input) const {
  TRY(FindOwnedChannel(ctx, repo_, input.id, input.owner_id));
  const Result<Uuid> id = Uuid::Parse(input.id);
  if (!id) return Fail(NewBaseError(kValidationFailed, "invalid channel id: " + input.id));
  const ChannelPtr live = registry_.Get(*id);
  if (!live || live->Status() != ConnectionStatus::kConnected) {
    return Fail(ChannelError(CodeChannelNotConnected, "channel is not connected"));
  }
  return live->SetPresence(ctx, input.presence);
}

Result<CheckIsOnPlatformOutput> CheckIsOnPlatformHandler::Execute(
    const Context& ctx, const CheckIsOnPlatformInput& input) const {
  if (ItemsOf(input.identifiers).empty()) {
    return Fail(ChannelError(CodeEmptyNumberList, "identifiers list cannot be empty"));
  }
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  TRY_ASSIGN(const std::vector<ContactValidation> answers,
             resolved.live->CheckIsOnPlatform(ctx, *input.identifiers));
  CheckIsOnPlatformOutput output;
  for (const ContactValidation& answer : answers) {
    output.results.push_back({answer.identifier, answer.is_on_platform, answer.platform_id});
  }
  return output;
}

}  // namespace ostrel::gateway
