#include "tamsel/proto/subprotocol.h"

#include <functional>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace ostrel::tamsel::subprotocol {
namespace {

namespace app = WAMsgApplication;
namespace consumer = WAConsumerApplication;
namespace armadillo = WAArmadilloApplication;
namespace media = WAMediaTransport;

// The envelope of an optional field, or null when the owner or the field is absent.
template <typename Owner>
const WACommon::SubProtocol* Field(const Owner* owner, bool (Owner::*has)() const,
                                   const WACommon::SubProtocol& (Owner::*get)() const) {
  return owner != nullptr && (owner->*has)() ? &(owner->*get)() : nullptr;
}

// Wraps `inner` at version 1 into the field; the field is left absent when encoding fails.
template <typename Inner>
Result<void> SetField(WACommon::SubProtocol* field, const std::function<void()>& clear,
                      const Inner& inner) {
  Result<WACommon::SubProtocol> envelope = WrapSubProtocol(inner, 1);
  if (!envelope) {
    clear();
    return Fail(envelope.error());
  }
  *field = *std::move(envelope);
  return {};
}

}  // namespace

#define OSTREL_OPTIONAL_FIELD(Owner, field) Field<Owner>(owner, &Owner::has_##field, &Owner::field)

Result<app::MessageApplication> DecodeFB(const WAMsgTransport::MessageTransport_Payload* owner) {
  return UnwrapSubProtocol<app::MessageApplication>(
      OSTREL_OPTIONAL_FIELD(WAMsgTransport::MessageTransport_Payload, applicationpayload), 2);
}

Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* owner) {
  return UnwrapSubProtocol<InstamadilloTransportPayload::TransportPayload>(
      OSTREL_OPTIONAL_FIELD(WAMsgTransport::MessageTransport_Payload, applicationpayload), 3);
}

// Oneof members: has_ is generated for them as for optional fields.
Result<consumer::ConsumerApplication> DecodeConsumer(
    const app::MessageApplication_SubProtocolPayload* owner) {
  return UnwrapSubProtocol<consumer::ConsumerApplication>(
      OSTREL_OPTIONAL_FIELD(app::MessageApplication_SubProtocolPayload, consumermessage), 1);
}
Result<armadillo::Armadillo> DecodeArmadillo(
    const app::MessageApplication_SubProtocolPayload* owner) {
  return UnwrapSubProtocol<armadillo::Armadillo>(
      OSTREL_OPTIONAL_FIELD(app::MessageApplication_SubProtocolPayload, armadillo), 1);
}
Result<WAMultiDevice::MultiDevice> DecodeMultiDevice(
    const app::MessageApplication_SubProtocolPayload* owner) {
  return UnwrapSubProtocol<WAMultiDevice::MultiDevice>(
      OSTREL_OPTIONAL_FIELD(app::MessageApplication_SubProtocolPayload, multidevice), 1);
}

#define OSTREL_SET_FIELD(field) \
  return SetField(owner.mutable_##field(), [&owner] { owner.clear_##field(); }, inner)

Result<void> Set(app::MessageApplication_SubProtocolPayload& owner,
                 const consumer::ConsumerApplication& inner) {
  OSTREL_SET_FIELD(consumermessage);
}
Result<void> Set(app::MessageApplication_SubProtocolPayload& owner,
                 const armadillo::Armadillo& inner) {
  OSTREL_SET_FIELD(armadillo);
}
Result<void> Set(app::MessageApplication_SubProtocolPayload& owner,
                 const WAMultiDevice::MultiDevice& inner) {
  OSTREL_SET_FIELD(multidevice);
}

#define OSTREL_MEDIA_FIELD(Owner, field, Inner, decode, set)                 \
  Result<Inner> decode(const Owner* owner) {                                 \
    return UnwrapSubProtocol<Inner>(OSTREL_OPTIONAL_FIELD(Owner, field), 1); \
  }                                                                          \
  Result<void> set(Owner& owner, const Inner& inner) { OSTREL_SET_FIELD(field); }

OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_ImageMessage, image, media::ImageTransport, Decode,
                   Set)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_StickerMessage, sticker, media::StickerTransport,
                   Decode, Set)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_ExtendedTextMessage, thumbnail,
                   media::ImageTransport, DecodeThumbnail, SetThumbnail)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_VideoMessage, video, media::VideoTransport, Decode,
                   Set)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_AudioMessage, audio, media::AudioTransport, Decode,
                   Set)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_DocumentMessage, document,
                   media::DocumentTransport, Decode, Set)
OSTREL_MEDIA_FIELD(consumer::ConsumerApplication_ContactMessage, contact, media::ContactTransport,
                   Decode, Set)

#undef OSTREL_MEDIA_FIELD
#undef OSTREL_SET_FIELD

Result<media::ImageTransport> DecodeImageMessage(
    const armadillo::Armadillo_Content_RavenMessage* owner) {
  return UnwrapSubProtocol<media::ImageTransport>(
      OSTREL_OPTIONAL_FIELD(armadillo::Armadillo_Content_RavenMessage, imagemessage), 1);
}
Result<media::VideoTransport> DecodeVideoMessage(
    const armadillo::Armadillo_Content_RavenMessage* owner) {
  return UnwrapSubProtocol<media::VideoTransport>(
      OSTREL_OPTIONAL_FIELD(armadillo::Armadillo_Content_RavenMessage, videomessage), 1);
}

#undef OSTREL_OPTIONAL_FIELD

Result<void> SetImageMessage(armadillo::Armadillo_Content_RavenMessage& owner,
                             const media::ImageTransport& inner) {
  TRY_ASSIGN(WACommon::SubProtocol envelope, WrapSubProtocol(inner, 1));
  *owner.mutable_imagemessage() = std::move(envelope);
  return {};
}
Result<void> SetVideoMessage(armadillo::Armadillo_Content_RavenMessage& owner,
                             const media::VideoTransport& inner) {
  TRY_ASSIGN(WACommon::SubProtocol envelope, WrapSubProtocol(inner, 1));
  *owner.mutable_videomessage() = std::move(envelope);
  return {};
}

Result<std::vector<media::ImageTransport>> Decode(
    const armadillo::Armadillo_Content_ImageGalleryMessage* owner) {
  std::vector<media::ImageTransport> images;
  if (owner == nullptr) return images;
  for (const WACommon::SubProtocol& envelope : owner->images()) {
    TRY_ASSIGN(media::ImageTransport image, UnwrapSubProtocol<media::ImageTransport>(&envelope, 1));
    images.push_back(std::move(image));
  }
  return images;
}

Result<void> Set(armadillo::Armadillo_Content_ImageGalleryMessage& owner,
                 const std::vector<media::ImageTransport>& images) {
  google::protobuf::RepeatedPtrField<WACommon::SubProtocol> envelopes;
  for (const media::ImageTransport& image : images) {
    TRY_ASSIGN(*envelopes.Add(), WrapSubProtocol(image, 1));
  }
  owner.mutable_images()->Swap(&envelopes);
  return {};
}

}  // namespace ostrel::tamsel::subprotocol
