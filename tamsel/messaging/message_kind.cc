/*
 * Classifies an outgoing message by looking at which of its protobuf fields are set, and encodes
 * it for sending. The type and media type are read after following the general wrappers inward,
 * the button functions follow a smaller set, and the edit attribute follows edited-message
 * wrappers alone. The functions keep no state and leave their input unchanged.
 */
#include "tamsel/messaging/message_kind.h"

#include <cctype>

#include "tamsel/proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

// Wrappers are followed this many levels at most: a peer's message nests itself freely.
constexpr int kMaxUnwrap = 32;

// The message inside the first of the six wrappers that `message` has, or null.
const Message* Wrapped(const Message& message) {
  // A wrapper that is set but holds no message yields protobuf's empty default message, not null.
  // The walk then ends there and the result is classified as "text".
  if (message.has_viewoncemessage()) return &message.viewoncemessage().message();
  if (message.has_viewoncemessagev2()) return &message.viewoncemessagev2().message();
  if (message.has_viewoncemessagev2extension()) {
    return &message.viewoncemessagev2extension().message();
  }
  if (message.has_lottiestickermessage()) return &message.lottiestickermessage().message();
  if (message.has_ephemeralmessage()) return &message.ephemeralmessage().message();
  if (message.has_documentwithcaptionmessage()) {
    return &message.documentwithcaptionmessage().message();
  }
  return nullptr;
}

// The reference points into `message` or to a protobuf default, so it must not outlive the
// argument. For an ephemeral wrapper around a view-once image, two steps reach the image and the
// third finds no wrapper. At the depth limit the level reached is returned, even if it is a
// wrapper itself.
const Message& Innermost(const Message& message) {
  const Message* current = &message;
  for (int depth = 0; depth < kMaxUnwrap; ++depth) {
    const Message* inner = Wrapped(*current);
    if (inner == nullptr) break;
    current = inner;
  }
  return *current;
}

// Only the wrappers that can hold buttons.
const Message& ButtonInnermost(const Message& message) {
  // A list inside a document-with-caption wrapper, for example, is not reached here, though
  // Innermost would reach it.
  const Message* current = &message;
  for (int depth = 0; depth < kMaxUnwrap; ++depth) {
    if (current->has_viewoncemessage()) {
      current = &current->viewoncemessage().message();
    } else if (current->has_viewoncemessagev2()) {
      current = &current->viewoncemessagev2().message();
    } else if (current->has_ephemeralmessage()) {
      current = &current->ephemeralmessage().message();
    } else {
      break;
    }
  }
  return *current;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string GetTypeFromMessage(const Message& message) {
  const Message& inner = Innermost(message);
  if (inner.has_reactionmessage() || inner.has_encreactionmessage()) return "reaction";
  if (inner.has_pollcreationmessage() || inner.has_pollupdatemessage()) return "poll";
  // Whatever has a media type counts as media, so a titled link, a contact or a list response is
  // "media" too. Reactions and polls are answered before this.
  if (!GetMediaTypeFromMessage(inner).empty()) return "media";
  return "text";
}

std::string GetMediaTypeFromMessage(const Message& message) {
  const Message& m = Innermost(message);
  // The first match wins. Extended text without a title is no link and gets an empty media type.
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string GetButtonTypeFromMessage(const Message& message) {
  const Message& m = ButtonInnermost(message);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

AttrMap GetButtonAttributes(const Message& message) {
  const Message& m = ButtonInnermost(message);
  // A template takes precedence: if both fields are set, no attributes are given.
  if (m.has_templatemessage() || !m.has_listmessage()) return {};
  // The enum's name is sent in lower case, so SINGLE_SELECT becomes "single_select".
  return {{"v", std::string("2")},
          {"type", Lower(EnumName(*WAWebProtobufsE2E::ListMessage::ListType_descriptor(),
                                  m.listmessage().listtype()))}};
}

std::string GetEditAttribute(const Message& message) {
  const Message* current = &message;
  for (int depth = 0; depth < kMaxUnwrap; ++depth) {
    // An edited-message wrapper without a message inside ends the walk, and the wrapper itself is
    // then examined.
    if (!current->has_editedmessage() || !current->editedmessage().has_message()) break;
    current = &current->editedmessage().message();
  }
  const Message& m = *current;
  if (m.has_protocolmessage() && m.protocolmessage().has_key()) {
    const auto& protocol = m.protocolmessage();
    // An edit needs its new content. Without it the next test finds that the type is not REVOKE,
    // and the result is empty.
    if (protocol.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT &&
        protocol.has_editedmessage()) {
      return "1";
    }
    // REVOKE is the enum's default value, so a protocol message with a key and no type set is read
    // as a revoke.
    if (protocol.type() != WAWebProtobufsE2E::ProtocolMessage::REVOKE) return "";
    return protocol.key().fromme() ? "7" : "8";
  }
  // An unset text reads as empty, so a bare reaction message counts as a removal.
  if (m.has_reactionmessage() && m.reactionmessage().text().empty()) return "7";
  if (m.has_keepinchatmessage() && m.keepinchatmessage().key().fromme() &&
      m.keepinchatmessage().keeptype() == WAWebProtobufsE2E::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  return "";
}

// A null `message` is accepted for newsletters only; for other recipients it is an error.
Result<MarshaledMessage> MarshalMessage(const JID& to, const Message* message) {
  MarshaledMessage marshaled;
  if (message == nullptr) {
    if (to.server == kNewsletterServer) return marshaled;
    return Fail("failed to marshal message: no message given");
  }
  TRY_ASSIGN_PREFIX(marshaled.plaintext, Encode(*message), "failed to marshal message");
  // Here device_sent stays unset, which callers can tell from an encoded but empty copy.
  if (to.server == kGroupServer || to.server == kNewsletterServer) return marshaled;
  Message copy;
  // The copy names the chat the message went to, since the devices receiving it are not that
  // recipient.
  copy.mutable_devicesentmessage()->set_destinationjid(to.String());
  *copy.mutable_devicesentmessage()->mutable_message() = *message;
  // The context info ends up in two places: inside the nested message and on the outer one.
  if (message->has_messagecontextinfo()) {
    *copy.mutable_messagecontextinfo() = message->messagecontextinfo();
  }
  TRY_ASSIGN_PREFIX(marshaled.device_sent, Encode(copy),
                    "failed to marshal message (for own devices)");
  return marshaled;
}

}  // namespace ostrel::tamsel
