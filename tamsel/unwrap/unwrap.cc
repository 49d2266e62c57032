#include "tamsel/unwrap/unwrap.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::FutureProofMessage;
using WAWebProtobufsE2E::Message;

// The wrappers that hold their content in a FutureProofMessage, in the order they are peeled.
struct Wrapper {
  bool (Message::*has)() const;
  FutureProofMessage* (Message::*open)();
  void (*mark)(UnwrapFlags&);
};

constexpr Wrapper kWrappers[] = {
    {&Message::has_botinvokemessage, &Message::mutable_botinvokemessage,
     [](UnwrapFlags& flags) { flags.is_bot_invoke = true; }},
    {&Message::has_ephemeralmessage, &Message::mutable_ephemeralmessage,
     [](UnwrapFlags& flags) { flags.is_ephemeral = true; }},
    {&Message::has_viewoncemessage, &Message::mutable_viewoncemessage,
     [](UnwrapFlags& flags) { flags.is_view_once = true; }},
    {&Message::has_viewoncemessagev2, &Message::mutable_viewoncemessagev2,
     [](UnwrapFlags& flags) { flags.is_view_once = flags.is_view_once_v2 = true; }},
    {&Message::has_viewoncemessagev2extension, &Message::mutable_viewoncemessagev2extension,
     [](UnwrapFlags& flags) {
       flags.is_view_once = flags.is_view_once_v2 = flags.is_view_once_v2_extension = true;
     }},
    {&Message::has_lottiestickermessage, &Message::mutable_lottiestickermessage,
     [](UnwrapFlags& flags) { flags.is_lottie_sticker = true; }},
    {&Message::has_documentwithcaptionmessage, &Message::mutable_documentwithcaptionmessage,
     [](UnwrapFlags& flags) { flags.is_document_with_caption = true; }},
    {&Message::has_editedmessage, &Message::mutable_editedmessage,
     [](UnwrapFlags& flags) { flags.is_edit = true; }},
};

}  // namespace

Unwrapped UnwrapMessage(Message& raw) {
  Unwrapped result{.message = &raw};
  if (raw.has_devicesentmessage() && raw.devicesentmessage().has_message()) {
    auto* sent = raw.mutable_devicesentmessage();
    result.device_sent =
        DeviceSentMeta{.destination_jid = sent->destinationjid(), .phash = sent->phash()};
    result.message = sent->mutable_message();
  }
  for (const Wrapper& wrapper : kWrappers) {
    Message& current = *result.message;
    if (!(current.*wrapper.has)()) continue;
    FutureProofMessage* inner = (current.*wrapper.open)();
    if (!inner->has_message()) continue;
    wrapper.mark(result.flags);
    result.message = inner->mutable_message();
  }
  if (result.message != &raw && !result.message->has_messagecontextinfo() &&
      raw.has_messagecontextinfo()) {
    *result.message->mutable_messagecontextinfo() = raw.messagecontextinfo();
  }
  return result;
}

}  // namespace ostrel::tamsel
