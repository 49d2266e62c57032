/*
 * Checks that envelopes are wrapped and unwrapped with an exact version match, first through the
 * two templates and then through the functions bound to particular fields. The field tests set a
 * record on an owner, read it back, and then change the owner so that the same read must fail. A
 * missing envelope is not a separate kind of failure: it reads as version 0 and ends in
 * kErrUnsupportedVersion like any other mismatch.
 */
#include "tamsel/proto/subprotocol.h"

#include <gtest/gtest.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "testing/support/assertions.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using WAArmadilloApplication::Armadillo_Content_ImageGalleryMessage;
using WAArmadilloApplication::Armadillo_Content_RavenMessage;
using WAMediaTransport::ImageTransport;
using WAMediaTransport::VideoTransport;

TEST(SubProtocolTest, WrapWritesVersionAndPayloadEvenWhenZeroOrEmpty) {
  // Version 0 and an empty record are the values a reader would also see for absent fields, so
  // only the presence checks below can tell that they were written.
  const WACommon::SubProtocol envelope = *WrapSubProtocol(ImageTransport(), 0);
  EXPECT_TRUE(envelope.has_version());
  EXPECT_EQ(envelope.version(), 0);
  EXPECT_TRUE(envelope.has_payload());
  // The length is passed explicitly because the expected bytes contain zeros, at the first of
  // which a plain C string would end.
  EXPECT_EQ(*Encode(envelope), std::string("\x0a\x00\x10\x00", 4));
}

TEST(SubProtocolTest, UnwrapChecksTheVersionExactly) {
  // Absent, or without a version: version 0 found.
  const Result<ImageTransport> absent = UnwrapSubProtocol<ImageTransport>(nullptr, 1);
  EXPECT_TRUE(test::FailsWith(absent, kErrUnsupportedVersion));
  // The whole text is compared, which pins the order of its parts: the version found, the record's
  // type, the version expected.
  EXPECT_EQ(test::ErrorText(absent),
            "unsupported subprotocol version 0 in WAMediaTransport.ImageTransport (expected 1)");
  WACommon::SubProtocol unversioned;
  unversioned.set_payload("");
  EXPECT_TRUE(
      test::FailsWith(UnwrapSubProtocol<ImageTransport>(&unversioned, 1), kErrUnsupportedVersion));
  // The right version without payload is an empty record.
  WACommon::SubProtocol empty;
  // An absent payload reads as an empty string, which decodes to a record with no field set. Only
  // the version decides whether the envelope is accepted.
  empty.set_version(1);
  ASSERT_OK(UnwrapSubProtocol<ImageTransport>(&empty, 1));
  // Malformed bytes: the decoder's error, not a version mismatch.
  WACommon::SubProtocol malformed;
  // The version has to match here, since it is checked before any byte is decoded; otherwise the
  // decoder would not be reached.
  malformed.set_version(1);
  malformed.set_payload("\x0a\x05xy");
  const Result<ImageTransport> bad = UnwrapSubProtocol<ImageTransport>(&malformed, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(kErrUnsupportedVersion));
}

TEST(SubProtocolTest, TransportPayloadIsReadAsTheVersionItCarries) {
  WAMsgTransport::MessageTransport_Payload payload;
  WAMsgApplication::MessageApplication application;
  // Makes the nested members present though empty, so that the application encodes to some bytes.
  application.mutable_payload()->mutable_subprotocol();
  *payload.mutable_applicationpayload() = *WrapSubProtocol(application, 3);
  const auto fb = subprotocol::DecodeFB(&payload);
  EXPECT_TRUE(test::FailsWith(fb, kErrUnsupportedVersion));
  EXPECT_NE(test::ErrorText(fb).find("version 3 in"), std::string::npos);
  EXPECT_NE(test::ErrorText(fb).find("(expected 2)"), std::string::npos);
  // The bytes are those of a MessageApplication, yet they are read as the other record: the
  // version alone selects the reader, as the encoding names no type.
  ASSERT_OK(subprotocol::DecodeIG(&payload));
  EXPECT_TRUE(test::FailsWith(subprotocol::DecodeFB(nullptr), kErrUnsupportedVersion));
}

TEST(SubProtocolTest, SubProtocolMembersRoundTripAndReplaceEachOther) {
  WAMsgApplication::MessageApplication_SubProtocolPayload sub;
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  ASSERT_OK(subprotocol::Set(sub, consumer));
  EXPECT_EQ(subprotocol::DecodeConsumer(&sub)->payload().content().messagetext().text(), "hi");
  // Another member is present now: the consumer member reads as absent.
  ASSERT_OK(subprotocol::Set(sub, WAArmadilloApplication::Armadillo()));
  // The Set above cleared the consumer envelope, so version 0 is found where 1 is expected.
  EXPECT_TRUE(test::FailsWith(subprotocol::DecodeConsumer(&sub), kErrUnsupportedVersion));
  ASSERT_OK(subprotocol::DecodeArmadillo(&sub));
}

TEST(SubProtocolTest, RavenMediaIsOneMember) {
  Armadillo_Content_RavenMessage raven;
  ImageTransport image;
  image.mutable_integral()->mutable_transport()->mutable_integral()->set_mediakey("k");
  ASSERT_OK(subprotocol::SetImageMessage(raven, image));
  EXPECT_EQ(subprotocol::DecodeImageMessage(&raven)->integral().transport().integral().mediakey(),
            "k");
  // An empty record is enough to displace the image, because its envelope is present and carries a
  // version.
  ASSERT_OK(subprotocol::SetVideoMessage(raven, VideoTransport()));
  EXPECT_TRUE(test::FailsWith(subprotocol::DecodeImageMessage(&raven), kErrUnsupportedVersion));
  ASSERT_OK(subprotocol::DecodeVideoMessage(&raven));
}

TEST(SubProtocolTest, GalleryIsAllOrNothing) {
  Armadillo_Content_ImageGalleryMessage gallery;
  // No images is a valid gallery and gives an empty list, unlike a missing single envelope, which
  // is an error.
  EXPECT_TRUE(subprotocol::Decode(&gallery)->empty());
  ASSERT_OK(subprotocol::Set(gallery, {ImageTransport(), ImageTransport()}));
  EXPECT_EQ(subprotocol::Decode(&gallery)->size(), 2u);
  // Breaks the second envelope only. The first would still unwrap, but its image must not be
  // returned as a partial result.
  gallery.mutable_images(1)->clear_version();
  const auto broken = subprotocol::Decode(&gallery);
  EXPECT_TRUE(test::FailsWith(broken, kErrUnsupportedVersion));
  EXPECT_NE(test::ErrorText(broken).find("version 0"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::tamsel
