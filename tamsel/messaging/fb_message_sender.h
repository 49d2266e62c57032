#pragma once

// The second way out for a message: a message-application payload (a consumer or armadillo
// message) instead of an end-to-end Message. The payload is wrapped in a MessageApplication with
// a fresh franking key and in a MessageTransport per device, encrypted per device as version 3,
// and sent with a franking tag that lets the recipient prove what it received.
//
// It shares the ordinary send's slot (one send at a time, acknowledgement included), its waiting
// for the acknowledgement with one resend after a drop, its device look-ups and its encryptor.

#include <string>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/message_sender.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/messaging/send_options.h"
#include "tamsel/store/device.h"

namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAArmadilloApplication {
class Armadillo;
}
namespace WAMsgApplication {
class MessageApplication_Metadata;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace ostrel::tamsel {

// A message-application message that can be sent.
using FBMessage = std::variant<const WAConsumerApplication::ConsumerApplication*,
                               const WAArmadilloApplication::Armadillo*>;

// The node attributes of a message-application send; each empty when not set.
struct FBMessageAttrs {
  std::string type;
  std::string media_type;
  std::string edit;
  std::string decrypt_fail;
  std::string poll_type;
  friend bool operator==(const FBMessageAttrs&, const FBMessageAttrs&) = default;
};

FBMessageAttrs GetAttrsFromFBMessage(const FBMessage& message);

// The version-3 plaintext of one device: a transport holding `message_app` (the serialised
// application; none for a group's per-device copies) at envelope version 2, fresh padding, and
// optionally the announcement of a group's sender key and, for the account's own other devices,
// the chat the message went to.
Result<std::string> DeviceTransportV3(
    const std::string* message_app,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const std::string* destination);
// The same from its parts, each left out when none: the payload, the announcement of a group's
// sender key, and the copy's note of where the message went.
Result<std::string> DeviceTransportV3(
    const WAMsgTransport::MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm);
FBMessageAttrs GetAttrsFromFBConsumerMessage(
    const WAConsumerApplication::ConsumerApplication& message);

class FBMessageSender {
 public:
  // Everything given must outlive this sender. Groups and their members come from `sender`'s
  // group directory, and sender keys are locked with its locks.
  FBMessageSender(Device& device, MessageSender& sender, RecentMessages& recent,
                  DeviceEncryptor& encryptor, Logger log);

  // Sends `message` to a person on the user or Messenger server, or to a group with the group's
  // sender key. `metadata`, when given, is
  // completed in place with the franking key and version. Reads only the id, peer flag and
  // time-out of `extra`. The response is filled as far as the send got, also with an error.
  std::pair<SendResponse, Result<void>> SendFBMessage(
      const Context& ctx, const JID& to, const FBMessage& message,
      WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
      const SendRequestExtra& extra = {});

 private:
  friend class DangerousInternalClient;

  struct Sent {
    std::string phash;
    Bytes bytes;
  };
  using SenderKeyAnnouncement =
      WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
  using DeviceSentMessage = WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;
  struct Prepared {
    Node node;
    std::vector<JID> devices;
  };
  Result<Sent> SendDMV3(const Context& ctx, const JID& to, const JID& own, const std::string& id,
                        const std::string& message_app, const FBMessageAttrs& attrs,
                        ByteView franking_tag, MessageDebugTimings& timings);
  Result<Sent> SendGroupV3(const Context& ctx, const JID& to, const JID& own, const std::string& id,
                           const std::string& message_app, const FBMessageAttrs& attrs,
                           ByteView franking_tag, MessageDebugTimings& timings);
  // The node for the devices of `participants`: each gets the payload (none for a group, whose
  // content travels under the sender key) or the announcement of the sender key.
  Result<Prepared> PrepareMessageNodeV3(const Context& ctx, const JID& to, const std::string& id,
                                        const WAMsgTransport::MessageTransport_Payload* payload,
                                        const SenderKeyAnnouncement* skdm,
                                        const FBMessageAttrs& attrs, ByteView franking_tag,
                                        const std::vector<JID>& participants,
                                        MessageDebugTimings& timings);
  // The "to" nodes of `devices` but the sending device itself, in their order: each device gets a
  // transport of its own with padding drawn for it, `payload` and `skdm`, and the account's own
  // other devices `dsm` as well. A device that fails is logged and left out.
  Result<DeviceEncryptor::Encrypted> EncryptMessageForDevicesV3(
      const Context& ctx, const std::vector<JID>& devices, std::string_view id,
      const WAMsgTransport::MessageTransport_Payload* payload, const SenderKeyAnnouncement* skdm,
      const DeviceSentMessage* dsm, const AttrMap& enc_attrs);

  Device& device_;
  MessageSender& sender_;
  RecentMessages& recent_;
  DeviceEncryptor& encryptor_;
  const Logger log_;
};

}  // namespace ostrel::tamsel
