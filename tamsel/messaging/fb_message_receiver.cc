/*
 * Turns a decrypted plaintext into an FBMessage event by peeling one protobuf layer after another,
 * and hands the event to the caller's handlers. DecodeArmadillo reads the transport and picks the
 * Messenger or the Instagram decoder by the envelope version; each stores its own layer and the
 * innermost message in the event. HandleDecryptedArmadillo runs that decoding first, then the
 * sender key, then the dispatch, and a failure at one step stops the later ones.
 */
#include "tamsel/messaging/fb_message_receiver.h"

#include "instamadilloAddMessage/InstamadilloAddMessage.pb.h"
#include "instamadilloDeleteMessage/InstamadilloDeleteMessage.pb.h"
#include "instamadilloSupplementMessage/InstamadilloSupplementMessage.pb.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace ostrel::tamsel {
namespace {

using WAMsgApplication::MessageApplication_Payload;
using WAMsgApplication::MessageApplication_SubProtocolPayload;
using WAMsgTransport::MessageTransport;

// Moves a decoded record into shared, immutable storage, so that copies of the event share one
// record; a decoding error passes through unchanged.
template <typename Record>
Result<MessageApplicationSub> Shared(Result<Record> decoded) {
  if (!decoded) return Fail(decoded.error());
  return MessageApplicationSub(std::make_shared<const Record>(*std::move(decoded)));
}

// Keeps the raw payload and version of an envelope whose content is not decoded here, so an
// unsupported kind still reaches the handlers as an event instead of failing the message.
template <typename Envelope>
MessageApplicationSub Kept(const WACommon::SubProtocol& envelope) {
  Envelope kept;
  kept.payload = envelope.payload();
  kept.version = envelope.version();
  return kept;
}

Result<MessageApplicationSub> DecodeSubProtocol(const MessageApplication_SubProtocolPayload& sub) {
  using Case = MessageApplication_SubProtocolPayload;
  switch (sub.subProtocol_case()) {
    case Case::kConsumerMessage:
      return Shared(subprotocol::DecodeConsumer(&sub));
    case Case::kArmadillo:
      return Shared(subprotocol::DecodeArmadillo(&sub));
    case Case::kMultiDevice:
      return Shared(subprotocol::DecodeMultiDevice(&sub));
    case Case::kPaymentMessage:
      return Kept<UnsupportedPaymentApplication>(sub.paymentmessage());
    case Case::kBusinessMessage:
      return Kept<UnsupportedBusinessApplication>(sub.businessmessage());
    case Case::kVoip:
      return Kept<UnsupportedVoip>(sub.voip());
    default: {
      // Named by the schema type of the member that is set.
      const google::protobuf::OneofDescriptor* oneof = Case::descriptor()->oneof_decl(0);
      // The lookup gives null when no member is set, and the type then stays "none".
      const google::protobuf::FieldDescriptor* field =
          oneof != nullptr ? sub.GetReflection()->GetOneofFieldDescriptor(sub, oneof) : nullptr;
      std::string type = "none";
      if (field != nullptr) {
        type = field->message_type() != nullptr ? field->message_type()->full_name()
                                                : field->type_name();
      }
      return Fail("unsupported subprotocol type: {}", type);
    }
  }
}

Result<void> DecodeFBArmadillo(const MessageTransport& transport, events::FBMessage& event) {
  TRY_ASSIGN_PREFIX(auto application, subprotocol::DecodeFB(&transport.payload()),
                    "failed to unmarshal application");
  // From here on the application is shared and const: the event keeps it whole while the switch
  // below reads from the same object.
  const auto shared =
      std::make_shared<const WAMsgApplication::MessageApplication>(std::move(application));
  event.fb_application = shared;
  // Still a success: fb_application is set, which is enough for HandleDecryptedArmadillo to
  // dispatch the event with an empty message.
  if (!shared->has_payload()) return {};
  switch (shared->payload().content_case()) {
    case MessageApplication_Payload::kCoreContent:
      return Fail("unsupported core content payload");
    case MessageApplication_Payload::kApplicationData:
      return Fail("unsupported application data payload");
    case MessageApplication_Payload::kSignal:
      return Fail("unsupported signal payload");
    case MessageApplication_Payload::kSubProtocol: {
      TRY_ASSIGN(event.message, DecodeSubProtocol(shared->payload().subprotocol()));
      return {};
    }
    default:
      return Fail("unsupported application payload content type: none");
  }
}

Result<void> DecodeIGArmadillo(const MessageTransport& transport, events::FBMessage& event) {
  TRY_ASSIGN_PREFIX(auto inner, subprotocol::DecodeIG(&transport.payload()),
                    "failed to unmarshal IG transport");
  const auto shared =
      std::make_shared<const InstamadilloTransportPayload::TransportPayload>(std::move(inner));
  event.ig_transport = shared;
  // The first member present wins, and its part is copied out of the transport into a record of
  // its own.
  if (shared->has_add()) {
    event.message =
        std::make_shared<const InstamadilloAddMessage::AddMessagePayload>(shared->add());
  } else if (shared->has_delete_()) {
    event.message =
        std::make_shared<const InstamadilloDeleteMessage::DeleteMessagePayload>(shared->delete_());
  } else if (shared->has_supplement()) {
    event.message = std::make_shared<const InstamadilloSupplementMessage::SupplementMessagePayload>(
        shared->supplement());
  }
  // With none of the three set, the message stays std::monostate, and HandleDecryptedArmadillo
  // then dispatches nothing, as ig_transport does not count there.
  return {};
}

}  // namespace

// The alternative address is used only when the sender is on kUserServer and the alternative on
// kLidServer. A sender that is already a LID is returned as it is, whatever sender_alt holds.
JID SenderKeyAddress(const MessageSource& source) {
  return source.sender.server == kUserServer && source.sender_alt.server == kLidServer
             ? source.sender_alt
             : source.sender;
}

Result<events::FBMessage> DecodeArmadillo(ByteView plaintext) {
  TRY_ASSIGN_PREFIX(MessageTransport transport, Decode<MessageTransport>(plaintext),
                    "failed to unmarshal transport");
  events::FBMessage event;
  const auto shared = std::make_shared<const MessageTransport>(std::move(transport));
  // Set before the first successful return, so the caller may dereference transport whenever
  // decoding succeeded.
  event.transport = shared;
  // A transport without a payload is valid: it is how a group's sender key travels by itself, as
  // in the per-device copies that SendGroupV3 makes.
  if (!shared->has_payload()) return event;
  // An unset version reads as 0, and so does a payload without an application payload; both end in
  // the version error below.
  const std::int32_t version = shared->payload().applicationpayload().version();
  if (version == 2) {
    TRY(DecodeFBArmadillo(*shared, event));
  } else if (version == 3) {
    TRY(DecodeIGArmadillo(*shared, event));
  } else {
    // The constant comes first as the identity that callers compare against, then its text opens
    // the message, as in "unsupported subprotocol version 4 in MessageTransport".
    return Fail(kErrUnsupportedVersion, "{} {} in MessageTransport", kErrUnsupportedVersion.text(),
                version);
  }
  return event;
}

ArmadilloOutcome HandleDecryptedArmadillo(const Context& ctx, const MessageInfo& info,
                                          ByteView plaintext, int retry_count,
                                          const ArmadilloHandlers& handlers, const Logger& log) {
  Result<events::FBMessage> decoded = DecodeArmadillo(plaintext);
  if (!decoded) {
    log.Warnf("Failed to decode armadillo message from {}: {}", info.source.SourceString(),
              decoded.error());
    return {.protobuf_failed = true};
  }
  events::FBMessage& event = *decoded;
  event.info = info;
  event.retry_count = retry_count;
  // Unset layers read as default instances, so a message without protocol or ancillary data simply
  // has no sender key.
  const auto& ancillary = event.transport->protocol().ancillary();
  if (ancillary.has_skdm()) {
    if (info.source.is_group) {
      // This has to precede the dispatch: once the event is out, a message that comes again would
      // be reported twice. Without a sender_key handler the key is skipped and the message goes
      // on.
      if (handlers.sender_key &&
          !handlers.sender_key(ctx, info.source.chat, SenderKeyAddress(info.source),
                               ancillary.skdm().axolotlsenderkeydistributionmessage())) {
        return {.handled = Handled::kNotStored};
      }
    } else {
      // Outside a group the key is dropped with a warning, and the rest of the message is still
      // reported.
      log.Warnf("Got sender key distribution message in non-group chat from {}",
                info.source.sender);
    }
  }
  // Nothing to report, for example a transport that only brought a sender key. The default outcome
  // is kTaken, so the message counts as dealt with.
  if (std::holds_alternative<std::monostate>(event.message) && !event.fb_application) return {};
  return {.handled =
              handlers.dispatch ? handlers.dispatch(Event(std::move(event))) : Handled::kTaken};
}

}  // namespace ostrel::tamsel
