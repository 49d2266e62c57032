#pragma once

// Declarations of the schema records that most code passes around, for headers that need no more
// than a pointer or a reference. The end-to-end header alone takes seconds and hundreds of
// megabytes to compile, so include a generated header only where a record's fields are used.

namespace WACommon {
class MessageKey;
class SubProtocol;
}  // namespace WACommon

namespace WAAdv {
class ADVSignedDeviceIdentity;
}  // namespace WAAdv

namespace WACompanionReg {
class DeviceProps;
}  // namespace WACompanionReg

namespace WAWebProtobufsWa6 {
class ClientPayload;
class HandshakeMessage;
}  // namespace WAWebProtobufsWa6

namespace WAWebProtobufsE2E {
class ContextInfo;
class Message;
class ProtocolMessage;
}  // namespace WAWebProtobufsE2E

namespace WAWebProtobufsWeb {
class WebMessageInfo;
}  // namespace WAWebProtobufsWeb

namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync

namespace WAServerSync {
class ExternalBlobReference;
class SyncdPatch;
class SyncdSnapshot;
}  // namespace WAServerSync

namespace WAWebProtobufSyncAction {
class SyncActionData;
class SyncActionValue;
}  // namespace WAWebProtobufSyncAction

namespace WAMsgTransport {
// Defined in its generated header, which this one exists to spare; the client's own
// ostrel::tamsel::MessageTransport is another thing.
class MessageTransport;  // NOLINT(bugprone-forward-declaration-namespace)
}  // namespace WAMsgTransport

namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication
