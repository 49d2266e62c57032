#include "tamsel/proto/codec.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "tamsel/proto/schema_files.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "waAdv/WAAdv.pb.h"
#include "waCert/WACert.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

std::string Unhex(std::string_view hex) {
  auto bytes = FromHex(hex);
  EXPECT_OK(bytes);
  return ToString(*bytes);
}

TEST(SchemaCodec, HandshakeMessagesRoundTrip) {
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(32, '\x01'));
  ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(hello));
  // clientHello is field 2; its ephemeral is field 1.
  EXPECT_EQ(Hex(bytes.substr(0, 4)), "12220a20");

  WAWebProtobufsWa6::HandshakeMessage server;
  auto* server_hello = server.mutable_serverhello();
  server_hello->set_ephemeral("e");
  server_hello->set_static_("s");
  server_hello->set_payload("p");
  ASSERT_OK_AND_ASSIGN(bytes, Encode(server));
  EXPECT_EQ(Hex(bytes), "1a090a01651201731a0170");
  ASSERT_OK_AND_ASSIGN(auto decoded, Decode<WAWebProtobufsWa6::HandshakeMessage>(bytes));
  EXPECT_EQ(decoded.serverhello().static_(), "s");
  EXPECT_FALSE(decoded.has_clientfinish());
}

TEST(SchemaCodec, ClientPayloadKeepsPresentEmptyFields) {
  WAWebProtobufsWa6::ClientPayload payload;
  auto* agent = payload.mutable_useragent();
  agent->set_platform(WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  agent->set_manufacturer("");
  agent->set_releasechannel(WAWebProtobufsWa6::ClientPayload::UserAgent::RELEASE);
  payload.mutable_webinfo()->set_websubplatform(
      WAWebProtobufsWa6::ClientPayload::WebInfo::WEB_BROWSER);
  payload.set_connecttype(WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
  ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(payload));
  // userAgent {platform 14, manufacturer "", releaseChannel 0}, webInfo {webSubPlatform 0},
  // connectType 1.
  EXPECT_EQ(Hex(bytes), "2a06080e32005000320220006001");
  ASSERT_OK_AND_ASSIGN(auto decoded, Decode<WAWebProtobufsWa6::ClientPayload>(bytes));
  EXPECT_TRUE(decoded.useragent().has_manufacturer());
  EXPECT_FALSE(decoded.useragent().has_device());
  EXPECT_TRUE(decoded.webinfo().has_websubplatform());
}

TEST(SchemaCodec, CertificateDetailsRoundTrip) {
  WACert::CertChain::NoiseCertificate::Details details;
  details.set_serial(7);
  details.set_issuerserial(0);
  details.set_key(std::string(32, 'k'));
  details.set_notbefore(1700000000);
  details.set_notafter(UINT64_MAX);
  ASSERT_OK_AND_ASSIGN(std::string bytes, Encode(details));
  ASSERT_OK_AND_ASSIGN(auto decoded, Decode<WACert::CertChain::NoiseCertificate::Details>(bytes));
  EXPECT_TRUE(decoded.has_issuerserial());
  EXPECT_EQ(decoded.notafter(), UINT64_MAX);
  EXPECT_EQ(decoded.SerializeAsString(), bytes);
}

TEST(SchemaCodec, UnsetEnumerationsReadAsTheirFirstValue) {
  const WAAdv::ADVDeviceIdentity identity;
  EXPECT_EQ(identity.devicetype(), WAAdv::E2EE);
  const WACommon::Command command;
  EXPECT_EQ(command.commandtype(), WACommon::Command::EVERYONE);  // numbered from 1
  const WACommon::SubProtocol absent;
  EXPECT_EQ(absent.version(), 0);
}

TEST(SchemaCodec, UnknownFieldsSurviveARoundTrip) {
  // MessageKey {ID "x"} followed by field 9 (varint 5) and field 10 (bytes "ab").
  const std::string bytes = Unhex(
      "1a0178"
      "4805"
      "52026162");
  ASSERT_OK_AND_ASSIGN(auto key, Decode<WACommon::MessageKey>(bytes));
  EXPECT_EQ(key.id(), "x");
  ASSERT_OK_AND_ASSIGN(std::string again, Encode(key));
  EXPECT_EQ(Hex(again), Hex(bytes));
}

TEST(SchemaCodec, UndeclaredEnumerationNumberSurvivesARoundTrip) {
  // ADVSignedDeviceIdentityHMAC {details "d", accountType 9}.
  const std::string bytes = Unhex(
      "0a0164"
      "1809");
  ASSERT_OK_AND_ASSIGN(auto container, Decode<WAAdv::ADVSignedDeviceIdentityHMAC>(bytes));
  EXPECT_EQ(container.details(), "d");
  ASSERT_OK_AND_ASSIGN(std::string again, Encode(container));
  EXPECT_EQ(Hex(again), Hex(bytes));
}

TEST(SchemaCodec, MalformedBytesAreErrorValues) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"truncated length", "0a05616263"},
      {"truncated varint", "1080"},
      {"end-group without start", "0c"},
      {"field number zero", "0001"},
  };
  for (const Case& c : cases) {
    WACommon::LimitSharing record;
    record.set_sharinglimited(true);
    auto result = DecodeInto(Unhex(c.hex), record);
    EXPECT_TRUE(!result && result.error().Is(kErrSchemaDecode)) << c.name;
    EXPECT_FALSE(record.has_sharinglimited()) << c.name << ": the record is left cleared";
  }
}

TEST(SchemaCodec, NestingBeyondTheLimitIsAnErrorValue) {
  // Unknown groups nest as deep as a sender likes, and each level counts against the limit.
  std::string bytes;
  for (int i = 0; i < kMaxSchemaDepth + 5; ++i) bytes += '\x7b';  // field 15, start group
  for (int i = 0; i < kMaxSchemaDepth + 5; ++i) bytes += '\x7c';  // field 15, end group
  auto result = Decode<WACompanionReg::DeviceProps>(bytes);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(kErrSchemaDecode));

  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += '\x7b';
  for (int i = 0; i < 10; ++i) shallow += '\x7c';
  EXPECT_OK(Decode<WACompanionReg::DeviceProps>(shallow));
}

TEST(SchemaCodec, EnumerationNamesAndJson) {
  EXPECT_EQ(EnumName(WAAdv::HOSTED), "HOSTED");
  EXPECT_EQ(EnumName(*WAAdv::ADVEncryptionType_descriptor(), 7), "7");

  const auto& trigger = *WACommon::LimitSharing::Trigger_descriptor();
  EXPECT_EQ(EnumFromJson(trigger, "\"CHAT_SETTING\""), 1);
  EXPECT_EQ(EnumFromJson(trigger, " 2 "), 2);
  EXPECT_EQ(EnumFromJson(trigger, "99"), 99);  // unnamed numbers are taken as they are
  EXPECT_EQ(EnumFromJson(trigger, "-1"), -1);
  for (const char* bad : {"\"NOPE\"", "\"chat_setting\"", "2147483648", "+1", "1.5", "true", ""}) {
    auto result = EnumFromJson(trigger, bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().Is(kErrSchemaEnum));
    EXPECT_TRUE(result.error().text().contains("WACommon.LimitSharing.Trigger")) << bad;
  }
}

TEST(SchemaCodec, EverySchemaFileIsRegisteredBeforeMain) {
  EXPECT_EQ(SchemaFiles().size(), 38u);
  for (const SchemaFile& file : SchemaFiles()) {
    EXPECT_NE(
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(file.path)),
        nullptr)
        << file.path;
  }
}

TEST(SchemaCodec, RunTimeLogLinesGoToOurLogger) {
  test::LogCapture capture;
  WACommon::MessageKey key;
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("nonsense: 1", &key));
  EXPECT_TRUE(capture.Contains("nonsense")) << capture.Text();
}

}  // namespace
}  // namespace ostrel::tamsel
