// Whole-schema behaviour, through reflection so that no test needs the costly generated headers:
// a type is looked up by its full name, as the schemas' own users find them.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "tamsel/proto/codec.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;

std::unique_ptr<Message> New(std::string_view type) {
  const auto* descriptor =
      DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(type));
  if (descriptor == nullptr) {
    ADD_FAILURE() << "no schema type " << type;
    return nullptr;
  }
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// A record of `type` from its text form.
std::unique_ptr<Message> FromText(std::string_view type, std::string_view text) {
  auto message = New(type);
  if (message && !google::protobuf::TextFormat::ParseFromString(std::string(text), message.get())) {
    ADD_FAILURE() << "bad text for " << type << ": " << text;
  }
  return message;
}

std::string Unhex(std::string_view hex) {
  auto bytes = FromHex(hex);
  EXPECT_OK(bytes);
  return bytes ? ToString(*bytes) : "";
}

struct ByteExample {
  const char* type;
  const char* text;  // the record, in the text format
  const char* hex;   // its encoding
  const char* also;  // another encoding that decodes to the same record, or none
};

// Each record encodes to exactly these bytes, and the bytes decode to the same record.
constexpr ByteExample kByteExamples[] = {
    // A present, empty sub-record is written with length 0; an absent one not at all.
    {"WAWebProtobufsE2E.PollUpdateMessage", "metadata {}", "1a00", nullptr},
    {"WAWebProtobufsE2E.PollUpdateMessage", "", "", nullptr},
    {"WAWebProtobufsE2E.FutureProofMessage", "message {}", "0a00", nullptr},
    // fixed32 colours take four little-endian bytes.
    {"WAWebProtobufsE2E.PaymentBackground", "textArgb: 1", "3d01000000", nullptr},
    // Packed where the schema says so, one element per tag elsewhere; both forms decode alike.
    {"WAWebProtobufsE2E.DeviceListMetadata", "senderKeyIndexes: [1, 2]", "1a020102", "18011802"},
    {"WAWebProtobufsE2E.AppStateSyncKeyFingerprint", "deviceIndexes: [0, 300]", "1a0300ac02",
     "180018ac02"},
    {"WAWebProtobufSyncAction.LabelReorderingAction", "sortedLabelIDs: [5, 1, 3]", "080508010803",
     "0a03050103"},
    {"WAMultiDevice.MultiDevice.ApplicationData.AppStateSyncKey.AppStateSyncKeyData."
     "AppStateSyncKeyFingerprint",
     "deviceIndexes: [0, 1, 2]", "1a03000102", "180018011802"},
    {"WAMsgTransport.MessageTransport.Protocol.Ancillary.ICDCParticipantDevices."
     "ICDCIdentityListDescription",
     "unknownDeviceIDs: [1, 2, 3]", "200120022003", "2203010203"},
    {"InstamadilloCoreTypeMedia.StaticPhoto", "scanLengths: [1, 2, 300]", "22040102ac02",
     "20012002"
     "20ac02"},
    {"InstamadilloCoreTypeMedia.Voice", "waveforms: 0.5", "1a040000003f", "1d0000003f"},
    // A negative int32 is a ten-byte varint, not zigzag.
    {"InstamadilloCoreTypeMedia.StaticPhoto", "height: -1", "10ffffffffffffffffff01", nullptr},
    // The client's app-state mutation always carries its padding, present and empty.
    {"WAWebProtobufSyncAction.SyncActionData", "padding: \"\" version: 5", "1a002005", nullptr},
    // Field numbers above 15 take two bytes of tag.
    {"WAWebProtobufsWeb.StatusPSA", "campaignID: 5", "e00205", nullptr},
    {"WAWebProtobufsWeb.StatusPSA", "campaignID: 5 campaignExpirationTimestamp: 7", "e00205e80207",
     nullptr},
    {"WAWebProtobufsWeb.UserReceipt", "userJID: \"a\"", "0a0161", nullptr},
    {"WAWebProtobufsWeb.MessageAddOnContextInfo", "messageAddOnExpiryType: DEPENDENT_ON_PARENT",
     "1002", nullptr},
    {"WAWebProtobufsWeb.WebMessageInfo", "key { ID: \"A\" }", "0a031a0141", nullptr},
    {"WAWebProtobufsWeb.WebMessageInfo", "key {} status: READ", "0a002004", nullptr},
    {"WAWebProtobufsWeb.WebMessageInfo", "key {} messageStubType: SCHEDULED_MESSAGE_CREATED",
     "0a00c001e101", nullptr},
    {"WAWebProtobufsWeb.WebMessageInfo", "key {} bizPrivacyStatus: FB", "0a00a00202", nullptr},
    {"WAWebProtobufsWeb.WebNotificationsInfo", "timestamp: 1", "1001", nullptr},
    // Message-application records.
    {"WAMsgTransport.MessageTransport", "protocol { ancillary {} }", "12021200", nullptr},
    {"WAMsgTransport.MessageTransport.Payload", "futureProof: PLACEHOLDER", "1800", nullptr},
    {"WAMsgTransport.DeviceListMetadata", "recipientKeyHash: \"k\" recipientTimestamp: 1",
     "42016b4801", nullptr},
    {"WAMsgTransport.MessageTransport.Protocol.Integral.DeviceSentMessage", "phash: \"\"", "1200",
     nullptr},
    {"WAMsgApplication.MessageApplication.Metadata", "frankingVersion: 0", "4800", nullptr},
    {"WAMsgApplication.MessageApplication.Payload", "coreContent {}", "0a00", nullptr},
    {"WAArmadilloApplication.Armadillo", "metadata {}", "1200", nullptr},
    {"InstamadilloTransportPayload.TransportPayload", "add {}", "0a00", nullptr},
    {"InstamadilloTransportPayload.TransportPayload", "openEb: false isE2EeAttributed: false",
     "28003000", nullptr},
    {"InstamadilloAddMessage.AddMessageContent", "like {}", "1200", nullptr},
    {"InstamadilloXmaContentRef.XmaContentRef", "fetchParams {}", "3200", nullptr},
    {"WACommon.SubProtocol", "payload: \"\" version: 0", "0a001000", nullptr},
};

TEST(Schemas, ByteExamplesEncodeAndDecodeAsStated) {
  for (const ByteExample& example : kByteExamples) {
    SCOPED_TRACE(std::string(example.type) + " {" + example.text + "}");
    auto record = FromText(example.type, example.text);
    ASSERT_NE(record, nullptr);
    ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(*record));
    EXPECT_EQ(Hex(bytes), example.hex);

    for (const char* hex : {example.hex, example.also}) {
      if (hex == nullptr) continue;
      auto decoded = New(example.type);
      ASSERT_OK(DecodeInto(Unhex(hex), *decoded));
      EXPECT_EQ(decoded->ShortDebugString(), record->ShortDebugString()) << "from " << hex;
      ASSERT_OK_AND_ASSIGN(std::string again, Encode(*decoded));
      EXPECT_EQ(Hex(again), example.hex) << "from " << hex;
    }
  }
}

TEST(Schemas, UnsetEnumerationsReadAsTheirFirstDeclaredValue) {
  struct Case {
    const char* type;
    const char* field;
    const char* name;
  };
  const Case cases[] = {
      {"WAWebProtobufsE2E.StatusQuotedMessage", "type", "QUESTION_ANSWER"},
      {"WAWebProtobufsE2E.MessageContextInfo", "messageAddOnExpiryType", "STATIC"},
      {"WAWebProtobufsE2E.ContextInfo.ForwardedNewsletterMessageInfo", "contentType", "UPDATE"},
      {"WAWebProtobufsE2E.OrderMessage", "status", "INQUIRY"},
      {"WAWebProtobufsWeb.WebMessageInfo", "status", "ERROR"},
      {"WAWebProtobufSyncAction.NoteEditAction", "type", "UNSTRUCTURED"},
      {"WAConsumerApplication.ConsumerApplication.Metadata", "specialTextSize", "SMALL"},
      {"WAMsgTransport.MessageTransport.Payload", "futureProof", "PLACEHOLDER"},
  };
  for (const Case& c : cases) {
    auto record = New(c.type);
    ASSERT_NE(record, nullptr);
    const auto* field = record->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.type << "." << c.field;
    EXPECT_EQ(record->GetReflection()->GetEnum(*record, field)->name(), c.name)
        << c.type << "." << c.field;
  }
}

TEST(Schemas, NumbersWithoutANameStayInTheirField) {
  // These fields are declared int32, keeping their enumeration's numbers, so that a number the
  // enumeration lacks is kept in place: a required one would otherwise fail the whole parse.
  auto history = New("WAWebProtobufsHistorySync.HistorySync");
  ASSERT_OK(DecodeInto(Unhex("0807"), *history));  // syncType 7, which the chunk's own type lacks
  EXPECT_EQ(history->ShortDebugString(), "syncType: 7");

  // A protocol message of a kind this client does not know is not a revoke (0).
  auto protocol = New("WAWebProtobufsE2E.ProtocolMessage");
  ASSERT_OK(DecodeInto(Unhex("0a021001"
                             "100c"),
                       *protocol));
  EXPECT_EQ(protocol->ShortDebugString(), "key { fromMe: true } type: 12");
  ASSERT_OK_AND_ASSIGN(std::string again, Encode(*protocol));
  EXPECT_EQ(Hex(again), "0a021001100c");

  // Unset, such a field reads as its enumeration's first value, which is not always 0.
  auto action = New("WAWebProtobufSyncAction.InteractiveMessageAction");
  EXPECT_EQ(
      action->GetReflection()->GetInt32(*action, action->GetDescriptor()->FindFieldByName("type")),
      1);  // DISABLE_CTA

  auto list = New("WAWebProtobufsE2E.ListMessage");
  ASSERT_OK(DecodeInto(Unhex("2009"), *list));
  EXPECT_EQ(list->ShortDebugString(), "listType: 9");

  // Elsewhere the number survives re-encoding.
  for (const auto& [type, hex] : {std::pair{"WAWebProtobufsE2E.ExtendedTextMessage",
                                            "0a017848"
                                            "04"},
                                  std::pair{"WAWebProtobufsWeb.WebMessageInfo", "0a002063"}}) {
    auto record = New(type);
    ASSERT_OK(DecodeInto(Unhex(hex), *record));
    ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(*record));
    EXPECT_EQ(Hex(bytes), hex) << type;
  }
}

TEST(Schemas, UnknownFieldsSurviveARoundTrip) {
  // A Message with field 17, which it does not use, and field 200, beyond its last.
  const std::string bytes = Unhex(
      "0a0168"
      "8a0101ff"
      "c00c07");
  auto message = New("WAWebProtobufsE2E.Message");
  ASSERT_OK(DecodeInto(bytes, *message));
  EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 2);
  ASSERT_OK_AND_ASSIGN(std::string again, Encode(*message));
  EXPECT_EQ(Hex(again), Hex(bytes));
}

TEST(Schemas, MissingRequiredFieldsFailAnywhereInTheTree) {
  struct Case {
    const char* type;
    const char* text;
  };
  const Case incomplete[] = {
      {"WAWebProtobufsWeb.UserReceipt", ""},
      {"WAWebProtobufsWeb.WebMessageInfo", ""},
      // One card without username fails the whole end-to-end message.
      {"WAWebProtobufsE2E.Message",
       "extendedTextMessage { endCardTiles { caption: \"c\" thumbnailImageURL: \"t\" "
       "profilePictureURL: \"p\" } }"},
      // One incomplete conversation fails the whole history chunk.
      {"WAWebProtobufsHistorySync.HistorySync",
       "syncType: 0 conversations { ID: \"a\" } conversations {}"},
  };
  for (const Case& c : incomplete) {
    SCOPED_TRACE(c.type);
    auto record = New(c.type);
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(c.text, record.get()));
    auto encoded = Encode(*record);
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().Is(kErrSchemaEncode));

    auto decoded = New(c.type);
    auto result = DecodeInto(record->SerializePartialAsString(), *decoded);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kErrSchemaDecode));
  }

  auto complete = FromText("WAWebProtobufsE2E.Message",
                           "extendedTextMessage { endCardTiles { username: \"u\" caption: \"c\" "
                           "thumbnailImageURL: \"t\" profilePictureURL: \"p\" } }");
  ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(*complete));
  EXPECT_OK(DecodeInto(bytes, *New("WAWebProtobufsE2E.Message")));
}

TEST(Schemas, QuotedMessagesNestUpToTheDepthLimit) {
  // Each level is a Message whose extendedTextMessage's contextInfo quotes the next: three records
  // per level.
  auto nested = [](int levels) {
    auto message = FromText("WAWebProtobufsE2E.Message", "conversation: \"last\"");
    for (int i = 0; i < levels; ++i) {
      auto outer = New("WAWebProtobufsE2E.Message");
      Message* at = outer.get();
      for (const char* field : {"extendedTextMessage", "contextInfo", "quotedMessage"}) {
        at = at->GetReflection()->MutableMessage(at, at->GetDescriptor()->FindFieldByName(field));
      }
      at->CopyFrom(*message);
      message = std::move(outer);
    }
    return message->SerializeAsString();
  };
  auto message = New("WAWebProtobufsE2E.Message");
  ASSERT_OK(DecodeInto(nested(30), *message));
  ASSERT_OK_AND_ASSIGN(std::string again, Encode(*message));
  EXPECT_EQ(again, nested(30));

  auto deep = DecodeInto(nested(40), *message);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(kErrSchemaDecode));
}

TEST(Schemas, NamesAreThoseOfTheTables) {
  // Media download picks a media type by the short name of a record's type.
  auto blob = New("WAServerSync.ExternalBlobReference");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetDescriptor()->name(), "ExternalBlobReference");

  auto message = New("WAWebProtobufsE2E.Message");
  ASSERT_NE(message, nullptr);
  const auto* call_log = message->GetDescriptor()->FindFieldByNumber(69);
  ASSERT_NE(call_log, nullptr);
  EXPECT_EQ(call_log->name(), "callLogMesssage");

  const auto* revoke = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "WAWebProtobufsE2E.ProtocolMessage.Type");
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(EnumName(*revoke, 14), "MESSAGE_EDIT");
  EXPECT_EQ(EnumName(*revoke, 12), "12");

  const auto* chat_lock = DescriptorPool::generated_pool()->FindEnumTypeByName(
      "WAWebProtobufsDeviceCapabilities.DeviceCapabilities.ChatLockSupportLevel");
  ASSERT_NE(chat_lock, nullptr);
  EXPECT_EQ(EnumFromJson(*chat_lock, "\"FULL\""), 2);
  EXPECT_EQ(EnumFromJson(*chat_lock, "2"), 2);
  EXPECT_FALSE(EnumFromJson(*chat_lock, "\"HALF\""));
}

}  // namespace
}  // namespace ostrel::tamsel
