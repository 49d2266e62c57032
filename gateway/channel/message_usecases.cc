#include "gateway/channel/message_usecases.h"

#include "contracts/wire/enums.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/events.h"
#include "gateway/channel/lifecycle_usecases.h"

namespace ostrel::gateway {

namespace {

// The gateway's row of the message, when it has one: what it shows decides whether the message
// may be edited or deleted by the account. An id without a row (older than the stored history)
// is left to the platform.
Result<std::optional<projections::Message>> RowOf(const Context& ctx,
                                                  MessageProjectionRepository& messages,
                                                  const entities::Channel& channel,
                                                  const std::string& message_id) {
  return messages.FindByPlatformID(ctx, channel.id.String(), message_id);
}

bool Received(const projections::Message& row) { return row.direction == wire::kDirectionReceived; }

}  // namespace

Result<SuccessOutput> EditMessageHandler::Execute(const Context& ctx,
                                                  const EditMessageInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  TRY_ASSIGN(const std::optional<projections::Message> row,
             RowOf(ctx, messages_, resolved.channel, input.message_id));
  if (row && Received(*row)) {
    return Fail(ChannelError(CodeCannotEditOthers, "cannot edit a message that a contact sent"));
  }
  if (row && row->deleted_at) {
    return Fail(ChannelError(CodeMessageDeleted, "cannot edit a message that was deleted"));
  }
  if (auto edited = resolved.live->EditMessage(ctx, input.remote_id, input.message_id, input.text);
      !edited) {
    return Fail(PlatformFailureError(edited.error(), "failed to edit message"));
  }
  return SuccessOutput{};
}

Result<SuccessOutput> DeleteMessageHandler::Execute(const Context& ctx,
                                                    const DeleteMessageInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  const entities::Channel& channel = resolved.channel;
  TRY_ASSIGN(const std::optional<projections::Message> row,
             RowOf(ctx, messages_, channel, input.message_id));
  if (row && Received(*row)) {
    return Fail(ChannelError(CodeCannotEditOthers, "cannot delete a message that a contact sent"));
  }
  if (row && row->deleted_at) {
    return Fail(ChannelError(CodeMessageAlreadyDeleted, "message is already deleted"));
  }
  if (auto deleted = resolved.live->DeleteMessage(ctx, input.remote_id, input.message_id);
      !deleted) {
    return Fail(PlatformFailureError(deleted.error(), "failed to delete message"));
  }
  const DomainEventPtr event =
      MakeEvent(event_names::kMessageDeleted, channel.id.UUID(), channel.owner_id,
                ChannelMessageDeletedPayload{.channel_id = channel.id.UUID(),
                                             .message_id = input.message_id,
                                             .remote_id = input.remote_id,
                                             .platform = channel.platform,
                                             .owner_id = channel.owner_id});
  // The row is marked with the event, not only when the projector gets to it, so that a second
  // delete right after this one finds it deleted.
  TRY(uow_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    TRY(domain_event_repo_.Save(tx, event));
    TRY_ASSIGN(std::optional<projections::Message> current,
               RowOf(tx, messages_, channel, input.message_id));
    if (!current) return {};
    current->ApplySoftDelete(SystemClock().Now());
    return messages_.Save(tx, *current);
  }));
  return SuccessOutput{};
}

Result<SuccessOutput> SendChatPresenceHandler::Execute(const Context& ctx,
                                                       const SendChatPresenceInput& input) const {
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  if (auto sent = resolved.live->SendChatPresence(ctx, input.remote_id, input.presence); !sent) {
    return Fail(PlatformFailureError(sent.error(), "failed to send chat presence"));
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
  if (auto set = live->SetPresence(ctx, input.presence); !set) {
    // The route offers every presence of the contract; a channel that takes fewer says which.
    if (set.error().Is(kErrPresenceNotTaken)) {
      return Fail(ChannelError(
          CodeInvalidPresenceType,
          fmt::format(
              "presence {} is not taken by this channel: it takes AVAILABLE and UNAVAILABLE",
              input.presence),
          set.error()));
    }
    return Fail(PlatformFailureError(set.error(), "failed to set presence"));
  }
  return {};
}

Result<CheckIsOnPlatformOutput> CheckIsOnPlatformHandler::Execute(
    const Context& ctx, const CheckIsOnPlatformInput& input) const {
  if (ItemsOf(input.identifiers).empty()) {
    return Fail(ChannelError(CodeEmptyNumberList, "identifiers list cannot be empty"));
  }
  TRY_ASSIGN(
      const ConnectedChannel resolved,
      ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id, input.owner_id));
  Result<std::vector<ContactValidation>> answers =
      resolved.live->CheckIsOnPlatform(ctx, *input.identifiers);
  if (!answers) return Fail(PlatformFailureError(answers.error(), "failed to check numbers"));
  CheckIsOnPlatformOutput output;
  for (const ContactValidation& answer : *answers) {
    output.results.push_back({answer.identifier, answer.is_on_platform, answer.platform_id});
  }
  return output;
}

}  // namespace ostrel::gateway
