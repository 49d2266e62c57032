// Decodes outside bytes as the schema records that arrive from the service and other devices. The
// first byte picks the record. A record that decodes must encode, and its encoding must decode and
// encode again to the same bytes.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "tamsel/proto/codec.h"

namespace {

constexpr const char* kRecords[] = {
    "WAWebProtobufsE2E.Message",
    "WAWebProtobufsWeb.WebMessageInfo",
    "WAWebProtobufsHistorySync.HistorySync",
    "WAServerSync.SyncdPatch",
    "WAServerSync.SyncdSnapshot",
    "WAWebProtobufSyncAction.SyncActionData",
    "WAWebProtobufsSyncdSnapshotRecovery.SyncdSnapshotRecovery",
    "WAWebProtobufLidMigrationSyncPayload.LIDMigrationMappingSyncPayload",
    "WAWebProtobufsVnameCert.VerifiedNameCertificate",
    "WAMsgTransport.MessageTransport",
    "WAMsgApplication.MessageApplication",
    "WAConsumerApplication.ConsumerApplication",
    "WAArmadilloApplication.Armadillo",
    "WAMultiDevice.MultiDevice",
    "InstamadilloTransportPayload.TransportPayload",
    "WAWebProtobufsWa6.HandshakeMessage",
    "WACert.CertChain",
    "WAAdv.ADVSignedDeviceIdentityHMAC",
};

std::unique_ptr<google::protobuf::Message> New(const char* type) {
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (descriptor == nullptr) std::abort();
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = kRecords[data[0] % std::size(kRecords)];
  auto record = New(type);
  if (!ostrel::tamsel::DecodeInto(ostrel::ByteView(data + 1, size - 1), *record)) return 0;

  auto encoded = ostrel::tamsel::Encode(*record);
  if (!encoded) std::abort();
  auto again = New(type);
  if (!ostrel::tamsel::DecodeInto(*encoded, *again)) std::abort();
  auto reencoded = ostrel::tamsel::Encode(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
