#pragma once

// The versioned envelope that every inner layer of the message-application family travels in:
// the bytes of one record and the version of that record's layout. Wrapping and unwrapping are
// one pair of templates; the functions below bind them to the fields that hold envelopes.
//
// A version must match exactly: an unwrap refuses any other, an absent envelope counting as
// version 0. Stateless; safe from any thread.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "tamsel/proto/codec.h"
#include "waCommon/WACommon.pb.h"

namespace WAMsgTransport {
class MessageTransport_Payload;
}
namespace WAMsgApplication {
class MessageApplication;
class MessageApplication_SubProtocolPayload;
}  // namespace WAMsgApplication
namespace WAConsumerApplication {
class ConsumerApplication;
class ConsumerApplication_ImageMessage;
class ConsumerApplication_StickerMessage;
class ConsumerApplication_ExtendedTextMessage;
class ConsumerApplication_VideoMessage;
class ConsumerApplication_AudioMessage;
class ConsumerApplication_DocumentMessage;
class ConsumerApplication_ContactMessage;
}  // namespace WAConsumerApplication
namespace WAArmadilloApplication {
class Armadillo;
class Armadillo_Content_RavenMessage;
class Armadillo_Content_ImageGalleryMessage;
}  // namespace WAArmadilloApplication
namespace WAMultiDevice {
class MultiDevice;
}
namespace WAMediaTransport {
class ImageTransport;
class StickerTransport;
class VideoTransport;
class AudioTransport;
class DocumentTransport;
class ContactTransport;
}  // namespace WAMediaTransport
namespace InstamadilloTransportPayload {
class TransportPayload;
}

namespace ostrel::tamsel {

inline constexpr ErrorKind kErrUnsupportedVersion{"unsupported subprotocol version"};

// The envelope of `payload` at `version`; the version is written even when it is 0, and the
// payload even when its encoding is empty.
template <typename Record>
  requires std::is_base_of_v<google::protobuf::Message, Record>
Result<WACommon::SubProtocol> WrapSubProtocol(const Record& payload, std::int32_t version) {
  TRY_ASSIGN(std::string bytes, Encode(payload));
  WACommon::SubProtocol envelope;
  envelope.set_payload(std::move(bytes));
  envelope.set_version(version);
  return envelope;
}

// The record in `envelope` (null for an absent one), which must be at `version`. A mismatch fails
// with kErrUnsupportedVersion, naming the version found, the record's type and the one expected;
// malformed bytes fail with the decoder's error, which is not of that kind.
template <typename Record>
  requires std::is_base_of_v<google::protobuf::Message, Record>
Result<Record> UnwrapSubProtocol(const WACommon::SubProtocol* envelope, std::int32_t version) {
  const std::int32_t found = envelope == nullptr ? 0 : envelope->version();
  if (found != version) {
    return Fail(kErrUnsupportedVersion, "{} {} in {} (expected {})", kErrUnsupportedVersion.text(),
                found, Record::descriptor()->full_name(), version);
  }
  return Decode<Record>(envelope->payload());
}

// The fields that hold envelopes. Each Decode takes an owner that may be null and unwraps the
// field at its fixed version; each Set wraps at that version and stores the envelope.
namespace subprotocol {

// The application payload of a transport: the Messenger-style application at version 2, or the
// Instagram-style transport payload at version 3.
Result<WAMsgApplication::MessageApplication> DecodeFB(
    const WAMsgTransport::MessageTransport_Payload* owner);
Result<InstamadilloTransportPayload::TransportPayload> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* owner);

// The sub-protocol members of an application payload, version 1. A Set makes its member the
// present one; when encoding fails the member is left absent and the error returned.
Result<WAConsumerApplication::ConsumerApplication> DecodeConsumer(
    const WAMsgApplication::MessageApplication_SubProtocolPayload* owner);
Result<WAArmadilloApplication::Armadillo> DecodeArmadillo(
    const WAMsgApplication::MessageApplication_SubProtocolPayload* owner);
Result<WAMultiDevice::MultiDevice> DecodeMultiDevice(
    const WAMsgApplication::MessageApplication_SubProtocolPayload* owner);
Result<void> Set(WAMsgApplication::MessageApplication_SubProtocolPayload& owner,
                 const WAConsumerApplication::ConsumerApplication& inner);
Result<void> Set(WAMsgApplication::MessageApplication_SubProtocolPayload& owner,
                 const WAArmadilloApplication::Armadillo& inner);
Result<void> Set(WAMsgApplication::MessageApplication_SubProtocolPayload& owner,
                 const WAMultiDevice::MultiDevice& inner);

// The media of consumer messages, version 1.
Result<WAMediaTransport::ImageTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_ImageMessage* owner);
Result<WAMediaTransport::StickerTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_StickerMessage* owner);
Result<WAMediaTransport::ImageTransport> DecodeThumbnail(
    const WAConsumerApplication::ConsumerApplication_ExtendedTextMessage* owner);
Result<WAMediaTransport::VideoTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_VideoMessage* owner);
Result<WAMediaTransport::AudioTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_AudioMessage* owner);
Result<WAMediaTransport::DocumentTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_DocumentMessage* owner);
Result<WAMediaTransport::ContactTransport> Decode(
    const WAConsumerApplication::ConsumerApplication_ContactMessage* owner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_ImageMessage& owner,
                 const WAMediaTransport::ImageTransport& inner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_StickerMessage& owner,
                 const WAMediaTransport::StickerTransport& inner);
Result<void> SetThumbnail(WAConsumerApplication::ConsumerApplication_ExtendedTextMessage& owner,
                          const WAMediaTransport::ImageTransport& inner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_VideoMessage& owner,
                 const WAMediaTransport::VideoTransport& inner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_AudioMessage& owner,
                 const WAMediaTransport::AudioTransport& inner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_DocumentMessage& owner,
                 const WAMediaTransport::DocumentTransport& inner);
Result<void> Set(WAConsumerApplication::ConsumerApplication_ContactMessage& owner,
                 const WAMediaTransport::ContactTransport& inner);

// The media of a view-once message. A Set replaces whichever member was present, and leaves the
// message unchanged when encoding fails.
Result<WAMediaTransport::ImageTransport> DecodeImageMessage(
    const WAArmadilloApplication::Armadillo_Content_RavenMessage* owner);
Result<WAMediaTransport::VideoTransport> DecodeVideoMessage(
    const WAArmadilloApplication::Armadillo_Content_RavenMessage* owner);
Result<void> SetImageMessage(WAArmadilloApplication::Armadillo_Content_RavenMessage& owner,
                             const WAMediaTransport::ImageTransport& inner);
Result<void> SetVideoMessage(WAArmadilloApplication::Armadillo_Content_RavenMessage& owner,
                             const WAMediaTransport::VideoTransport& inner);

// The images of a gallery: all or nothing, failing at the first envelope that does not unwrap;
// a Set that fails leaves the gallery unchanged.
Result<std::vector<WAMediaTransport::ImageTransport>> Decode(
    const WAArmadilloApplication::Armadillo_Content_ImageGalleryMessage* owner);
Result<void> Set(WAArmadilloApplication::Armadillo_Content_ImageGalleryMessage& owner,
                 const std::vector<WAMediaTransport::ImageTransport>& images);

}  // namespace subprotocol
}  // namespace ostrel::tamsel
