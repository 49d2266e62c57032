#include "gateway/channel/send_usecases.h"

#include "base/http_client.h"
#include "gateway/channel/errors.h"
#include "gateway/channel/lifecycle_usecases.h"

namespace ostrel::gateway {

Result<ConnectedChannel> ResolveStoredConnected(const Context& ctx, ChannelRepository& repo,
                                                const ChannelRegistry& registry,
                                                const std::string& channel_id,
                                                std::string_view requester) {
  TRY_ASSIGN(entities::Channel channel, FindOwnedChannel(ctx, repo, channel_id, requester));
  // A linked channel whose connection is not in its row yet sends all the same.
  if (ReportedStatus(registry, channel.id.UUID(), channel.status) !=
      wire::kChannelStatusConnected) {
    return Fail(ChannelError(CodeChannelNotConnected, "channel is not connected"));
  }
  ChannelPtr live = registry.Get(channel.id.UUID());
  if (!live) return Fail(ChannelError(CodeChannelNotConnected, "channel not available"));
  return ConnectedChannel{std::move(channel), std::move(live)};
}

namespace sending {

Result<SendOutput> Send(const Context& ctx, Channel& live, const SendSpec& spec, std::string to,
                        std::string message_type, SendContent content) {
  Result<SendMessageResult> sent = live.SendMessage(ctx, {.to = std::move(to),
                                                          .message_type = std::move(message_type),
                                                          .content = std::move(content)});
  if (!sent) {
    // Media beyond the fetch limit is the caller's to shrink, not a failure of the platform.
    if (sent.error().Is(http::kErrTooLarge)) {
      return Fail(ChannelError(CodeMediaTooLarge, "media is too large", sent.error()));
    }
    // As an edit of that size: the caller's to shorten.
    if (sent.error().Is(kErrTooLargeToSend)) {
      return Fail(ChannelError(CodeMessageTooLong, "message is too long to send", sent.error()));
    }
    // A media address that leads where nothing is fetched, as a direct one is refused before.
    if (sent.error().Is(kErrInvalidMediaAddress)) {
      return Fail(ChannelError(CodeInvalidMediaURL,
                               "invalid media URL: only http, https and data URLs can be sent, "
                               "redirects included",
                               sent.error()));
    }
    // A forward of what the channel cannot send again: the caller's to choose another message.
    if (sent.error().Is(kErrMessageUnknown)) {
      return Fail(ChannelError(CodeMessageNotFound, sent.error().text(), sent.error()));
    }
    if (sent.error().Is(kErrNotForwardable)) {
      return Fail(ChannelError(CodeUnsupportedMediaType, sent.error().text(), sent.error()));
    }
    // The link went down, or silent, after the channel was found connected: nothing was sent.
    if (sent.error().Is(kErrInvalidRemoteId) || sent.error().Is(kErrNotConnectedNow)) {
      return Fail(MessageFailureError(sent.error()));
    }
    return Fail(ChannelError(CodeMessageSendFailed, std::string(spec.failure), sent.error()));
  }
  const std::int64_t timestamp =
      sent->timestamp != 0 ? sent->timestamp : SystemClock().Now().Unix();
  return SendOutput{.message_id = sent->message_id, .timestamp = timestamp};
}

}  // namespace sending

Result<void> SendLocationInput::CheckWithChannel() const {
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) {
    return Fail(ChannelError(CodeInvalidCoordinates,
                             "invalid coordinates: latitude must be between -90 and 90, "
                             "longitude between -180 and 180"));
  }
  return {};
}

Result<void> SendContactInput::CheckCounts() const {
  if (ItemsOf(contacts).empty()) {
    return Fail(ChannelError(CodeEmptyContactList, "contacts list cannot be empty"));
  }
  return {};
}

SendContent SendContactInput::Content() && {
  SendContactContent content;
  if (!contacts) return content;
  for (ContactInfo& contact : *contacts) {
    content.contacts.push_back({std::move(contact.full_name), std::move(contact.phone_number),
                                std::move(contact.organization), std::move(contact.email)});
  }
  return content;
}

Result<void> SendPollInput::CheckCounts() const {
  if (ItemsOf(options).size() < 2) {
    return Fail(ChannelError(CodeTooFewPollOptions, "poll must have at least 2 options"));
  }
  if (ItemsOf(options).size() > 12) {
    return Fail(ChannelError(CodeTooManyPollOptions, "poll cannot have more than 12 options"));
  }
  return {};
}

SendContent SendPollInput::Content() const {
  SendPollContent content{.name = poll_name, .selectable_count = selectable_count};
  for (const PollOption& option : ItemsOf(options)) content.options.push_back({option.option_name});
  return content;
}

Result<void> SendListInput::CheckCounts() const {
  if (ItemsOf(sections).empty()) {
    return Fail(ChannelError(CodeEmptySections, "sections list cannot be empty"));
  }
  return {};
}

SendContent SendListInput::Content() const {
  SendListContent content{.title = title,
                          .description = description,
                          .button_text = button_text,
                          .footer_text = footer_text};
  for (const ListSection& section : ItemsOf(sections)) {
    SendListSection& out = content.sections.emplace_back(SendListSection{.title = section.title});
    for (const ListRow& row : ItemsOf(section.rows)) {
      out.rows.push_back({row.title, row.description, row.row_id});
    }
  }
  return content;
}

Result<void> SendButtonInput::CheckCounts() const {
  if (ItemsOf(buttons).size() > 3) {
    return Fail(ChannelError(CodeTooManyButtons, "buttons cannot exceed 3 items"));
  }
  return {};
}

SendContent SendButtonInput::Content() const {
  SendButtonContent content{.title = title, .description = description, .footer = footer};
  for (const ButtonItem& button : ItemsOf(buttons)) {
    content.buttons.push_back({button.button_id, button.display_text});
  }
  return content;
}

}  // namespace ostrel::gateway
