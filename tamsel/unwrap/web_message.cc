#include "tamsel/unwrap/web_message.h"

#include "tamsel/connection/errors.h"
#include "tamsel/types/service.h"
#include "tamsel/unwrap/unwrap.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::tamsel {

events::Message& UnwrapRaw(events::Message& event) {
  event.message = event.raw_message.get();
  if (!event.raw_message) return event;
  Unwrapped found = UnwrapMessage(*event.raw_message);
  event.message = found.message;
  if (found.device_sent) event.info.device_sent_meta = std::move(found.device_sent);
  // Each flag found is set on the event; none is cleared.
  static constexpr std::pair<bool UnwrapFlags::*, bool events::Message::*> kFlags[] = {
      {&UnwrapFlags::is_bot_invoke, &events::Message::is_bot_invoke},
      {&UnwrapFlags::is_ephemeral, &events::Message::is_ephemeral},
      {&UnwrapFlags::is_view_once, &events::Message::is_view_once},
      {&UnwrapFlags::is_view_once_v2, &events::Message::is_view_once_v2},
      {&UnwrapFlags::is_view_once_v2_extension, &events::Message::is_view_once_v2_extension},
      {&UnwrapFlags::is_lottie_sticker, &events::Message::is_lottie_sticker},
      {&UnwrapFlags::is_document_with_caption, &events::Message::is_document_with_caption},
      {&UnwrapFlags::is_edit, &events::Message::is_edit},
  };
  for (const auto& [found_flag, event_flag] : kFlags) event.*event_flag |= found.flags.*found_flag;
  return event;
}

Result<events::Message> ParseWebMessage(
    const JID& own, const JID& chat,
    std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> record) {
  const WACommon::MessageKey& key = record->key();
  events::Message event;
  MessageInfo& info = event.info;
  info.source.chat = chat;
  if (chat.IsEmpty()) {
    TRY_ASSIGN_PREFIX(info.source.chat, ParseJID(key.remotejid()),
                      "no chat JID provided and failed to parse remote JID");
  }
  const JID& in = info.source.chat;
  info.source.is_from_me = key.fromme();
  info.source.is_group = in.server == kGroupServer;
  info.id = key.id();
  info.push_name = record->pushname();
  info.timestamp = Time::FromUnix(static_cast<std::int64_t>(record->messagetimestamp()));

  if (info.source.is_from_me) {
    if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
    info.source.sender = own.ToNonAD();
  } else if (in.server == kUserServer || in.server == kLidServer ||
             in.server == kNewsletterServer) {
    info.source.sender = in;
  } else {
    const std::string& participant =
        !record->participant().empty() ? record->participant() : key.participant();
    if (participant.empty()) return Fail("couldn't find sender of message {}", info.id);
    Result<JID> sender = ParseJID(participant);
    if (!sender) return Fail("failed to parse sender of message {}: {}", info.id, sender.error());
    info.source.sender = *std::move(sender);
  }

  if (record->has_commentmetadata() && record->commentmetadata().has_commentparentkey()) {
    const WACommon::MessageKey& parent = record->commentmetadata().commentparentkey();
    info.msg_meta_info.thread_message_id = parent.id();
    // A sender that does not parse is left out; the thread id alone still places the comment.
    if (Result<JID> sender = ParseJID(parent.participant())) {
      info.msg_meta_info.thread_message_sender_jid = *std::move(sender);
    }
  }

  if (record->has_message()) {
    event.raw_message = std::make_shared<WAWebProtobufsE2E::Message>(record->message());
  }
  event.source_web_msg = std::move(record);
  UnwrapRaw(event);

  if (event.message && event.message->has_protocolmessage() &&
      event.message->protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    WAWebProtobufsE2E::ProtocolMessage* edit = event.message->mutable_protocolmessage();
    info.id = edit->key().id();
    event.message = edit->has_editedmessage() ? edit->mutable_editedmessage() : nullptr;
  }
  return event;
}

}  // namespace ostrel::tamsel
