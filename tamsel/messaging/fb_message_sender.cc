/*
 * Sends a consumer or armadillo message to a user or a group as a version-3 message node.
 * SendFBMessage wraps and encodes the message once, computes the franking tag over those bytes,
 * takes the send slot, stores the message for later retries and then leaves the work to SendDMV3
 * or SendGroupV3. Both build their node with PrepareMessageNodeV3: a direct send puts the payload
 * into each device's copy, while a group send encrypts it once under the sender key and uses the
 * device copies to announce that key. The answer is awaited under the message id, so the waiter
 * exists before the node is sent.
 */
#include "tamsel/messaging/fb_message_sender.h"

#include "base/defer.h"
#include "base/digest.h"
#include "base/random.h"
#include "base/uuid.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/store/signalstore/signal_store.h"
#include "tamsel/types/participant_hash.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using WAConsumerApplication::ConsumerApplication;
using WAConsumerApplication::ConsumerApplication_Content;
using WAMsgApplication::MessageApplication;
using WAMsgTransport::MessageTransport;
using WAMsgTransport::MessageTransport_Payload;

// The media type of a consumer content, or nothing for a content that carries no media.
std::string MediaTypeOf(const ConsumerApplication_Content& content) {
  switch (content.content_case()) {
    case ConsumerApplication_Content::kImageMessage:
      return "image";
    case ConsumerApplication_Content::kStickerMessage:
      return "sticker";
    case ConsumerApplication_Content::kDocumentMessage:
      return "document";
    case ConsumerApplication_Content::kAudioMessage:
      // A voice note and an ordinary audio file share one content case; only the ptt flag tells
      // them apart.
      return content.audiomessage().ptt() ? "ptt" : "audio";
    case ConsumerApplication_Content::kVideoMessage:
      return "video";
    case ConsumerApplication_Content::kViewOnceMessage:
      // A view-once message is labelled by the media inside it. With neither image nor video it
      // has no media type, and its type falls back to "text" in GetAttrsFromFBConsumerMessage.
      if (content.viewoncemessage().has_imagemessage()) return "image";
      if (content.viewoncemessage().has_videomessage()) return "video";
      return {};
    case ConsumerApplication_Content::kLocationMessage:
    case ConsumerApplication_Content::kLiveLocationMessage:
      return "location";
    case ConsumerApplication_Content::kContactMessage:
      return "vcard";
    case ConsumerApplication_Content::kContactsArrayMessage:
      return "contact_array";
    default:
      return {};
  }
}

// Fills only what the content case determines. Type may come back empty, as for an edit, and
// GetAttrsFromFBConsumerMessage then makes it "text".
FBMessageAttrs ContentAttrs(const ConsumerApplication_Content& content) {
  FBMessageAttrs attrs{.media_type = MediaTypeOf(content)};
  switch (content.content_case()) {
    case ConsumerApplication_Content::kReactionMessage:
      attrs.type = "reaction";
      // This value ends up in two places, on each device's enc node and in the meta node, both
      // written by PrepareMessageNodeV3.
      attrs.decrypt_fail = "hide";
      break;
    case ConsumerApplication_Content::kEditMessage:
      attrs.edit = "1";
      attrs.decrypt_fail = "hide";
      break;
    case ConsumerApplication_Content::kPollCreationMessage:
      attrs.type = "poll";
      attrs.poll_type = "creation";
      break;
    case ConsumerApplication_Content::kPollUpdateMessage:
      attrs.type = "poll";
      attrs.poll_type = "vote";
      attrs.decrypt_fail = "hide";
      break;
    case ConsumerApplication_Content::kMessageText:
    case ConsumerApplication_Content::kExtendedTextMessage:
      attrs.type = "text";
      break;
    default:
      break;
  }
  // Runs after the switch so that a type chosen there is kept. A location, for instance, has media
  // type "location" and no type yet, so it becomes "media".
  if (!attrs.media_type.empty() && attrs.type.empty()) attrs.type = "media";
  return attrs;
}

// The transport that one device decrypts: the payload (none in a group's per-device copies),
// fresh padding, the announcement of a group's sender key and, for the account's own other
// devices, where the message went.
Result<std::string> DeviceTransport(
    const MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const std::string* destination) {
  // No destination means that the copy is for someone else's device, so it gets no device-sent
  // part.
  if (destination == nullptr) return DeviceTransportV3(payload, skdm, nullptr);
  WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage dsm;
  dsm.set_destinationjid(*destination);
  dsm.set_phash("");
  return DeviceTransportV3(payload, skdm, &dsm);
}

// Used for both kinds of send: SendDMV3 puts the result into the device copies, SendGroupV3 into
// the one group copy.
MessageTransport_Payload ApplicationPayload(const std::string& message_app) {
  // The envelope holds the very bytes that the franking tag covers.
  MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload(message_app);
  // The receiving side branches on this number: 2 makes DecodeArmadillo read the bytes as a
  // MessageApplication.
  payload.mutable_applicationpayload()->set_version(2);
  payload.set_futureproof(WACommon::PLACEHOLDER);
  return payload;
}

}  // namespace

// A null argument leaves its part out: no payload in a group's device copies, no skdm in direct
// messages, no dsm in copies for other people's devices. The padding is made anew on each call, so
// two calls with the same arguments need not give the same bytes.
Result<std::string> DeviceTransportV3(
    const MessageTransport_Payload* payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm) {
  WAMsgTransport::MessageTransport transport;
  if (payload != nullptr) *transport.mutable_payload() = *payload;
  auto& protocol = *transport.mutable_protocol();
  protocol.mutable_integral()->set_padding(ToString(PadMessage({})));
  if (dsm != nullptr) *protocol.mutable_integral()->mutable_dsm() = *dsm;
  auto& ancillary = *protocol.mutable_ancillary();
  if (skdm != nullptr) *ancillary.mutable_skdm() = *skdm;
  TRY_ASSIGN_PREFIX(std::string bytes, Encode(transport), "failed to marshal message transport");
  return bytes;
}

Result<std::string> DeviceTransportV3(
    const std::string* message_app,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const std::string* destination) {
  // Null stands for a copy without a payload, which is different from an empty application: the
  // receiver sees no payload at all and looks only at the protocol part.
  if (message_app == nullptr) return DeviceTransport(nullptr, skdm, destination);
  const MessageTransport_Payload payload = ApplicationPayload(*message_app);
  return DeviceTransport(&payload, skdm, destination);
}

// Derives the node attributes from the content or, for a message that carries application data,
// from a revoke. The result always has a type, since what is left empty becomes "text" at the end.
FBMessageAttrs GetAttrsFromFBConsumerMessage(const ConsumerApplication& message) {
  FBMessageAttrs attrs;
  const auto& payload = message.payload();
  if (payload.has_content()) {
    attrs = ContentAttrs(payload.content());
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    // The key tells whose message is revoked: "7" for one the account sent itself, "8" for one by
    // somebody else.
    attrs.edit = payload.applicationdata().revoke().key().fromme() ? "7" : "8";
    attrs.decrypt_fail = "hide";
  }
  if (attrs.type.empty()) attrs.type = "text";
  return attrs;
}

FBMessageAttrs GetAttrsFromFBMessage(const FBMessage& message) {
  // The variant holds pointers that the caller owns; they are dereferenced here and in
  // SendFBMessage, so they must not be null.
  if (const auto* consumer = std::get_if<const ConsumerApplication*>(&message)) {
    return GetAttrsFromFBConsumerMessage(**consumer);
  }
  // Every message that is not a consumer message gets these fixed values, whatever it contains.
  return {.type = "media", .media_type = "document"};
}

// Device, sender, recent messages and encryptor are kept by reference, so they must outlive this
// object; only the logger is its own.
FBMessageSender::FBMessageSender(Device& device, MessageSender& sender, RecentMessages& recent,
                                 DeviceEncryptor& encryptor, Logger log)
    : device_(device),
      sender_(sender),
      recent_(recent),
      encryptor_(encryptor),
      log_(std::move(log)) {}

std::pair<SendResponse, Result<void>> FBMessageSender::SendFBMessage(
    const Context& ctx, const JID& to, const FBMessage& message,
    WAMsgApplication::MessageApplication_Metadata* metadata, const SendRequestExtra& extra) {
  SendResponse response;
  // Captures response by reference and copies it at the time of the failure, so an error after the
  // id is chosen still tells the caller that id and the timings so far.
  const auto fail = [&](Error error) { return std::pair{response, Result<void>(Fail(error))}; };

  MessageApplication application;
  auto& sub_protocol = *application.mutable_payload()->mutable_subprotocol();
  sub_protocol.set_futureproof(WACommon::PLACEHOLDER);
  const Result<void> wrapped = std::visit(
      [&](const auto* inner) -> Result<void> {
        const Result<void> set = subprotocol::Set(sub_protocol, *inner);
        if (set) return set;
        // The lambda is instantiated once for each pointer type in the variant, so this comparison
        // is settled by the type and only selects the error text.
        const bool consumer = std::is_same_v<decltype(inner), const ConsumerApplication*>;
        return Fail(set.error().Wrap(consumer ? "failed to marshal consumer message"
                                              : "failed to marshal armadillo message"));
      },
      message);
  if (!wrapped) return fail(wrapped.error());
  auto& stored_metadata = *application.mutable_metadata();
  // The caller's metadata is copied first and the franking fields are written over it, so a
  // franking key that the caller supplied is not used. The completed metadata is then copied back,
  // which gives the caller the key that was really used.
  if (metadata != nullptr) stored_metadata = *metadata;
  stored_metadata.set_frankingversion(0);
  stored_metadata.set_frankingkey(ToString(RandomArray<32>()));
  if (metadata != nullptr) *metadata = stored_metadata;
  const FBMessageAttrs attrs = GetAttrsFromFBMessage(message);
  // Encoded once and passed on as bytes. Encoding again for each device could order or write
  // fields differently, and the tag below would no longer match what the receivers get.
  const Result<std::string> message_app = Encode(application);
  if (!message_app) return fail(message_app.error().Wrap("failed to marshal message application"));
  // The key travels inside the encrypted application, in its metadata, while the tag goes outside
  // it in the franking node.
  const ByteArray<32> franking_tag = HmacSha256(stored_metadata.frankingkey(), *message_app);

  if (to.device != 0 && !extra.peer) return fail(kErrRecipientADJID);
  const JID own = device_.GetJID();
  if (own.IsEmpty()) return fail(kErrNotLoggedIn);
  // Zero stands for "not set" and gives the default, so a caller cannot ask for no waiting at all
  // by passing zero.
  const Duration timeout = extra.timeout == Duration::zero() ? kDefaultSendTimeout : extra.timeout;
  response.id = extra.id.empty() ? sender_.NewMessageID(own) : extra.id;

  const Stopwatch queue;
  if (auto acquired = sender_.AcquireSendSlot(ctx); !acquired) return fail(acquired.error());
  // Declared only after the slot was acquired, so a failed acquisition releases nothing. The slot
  // is held until this method returns, which includes the wait for the answer.
  const Defer release([this] { sender_.ReleaseSendSlot(); });
  response.debug_timings.queue = queue.Elapsed();

  if (!extra.peer) {
    // Done before anything is sent, so the message is already stored when a device reacts to it.
    // If it cannot be stored, the send ends here.
    if (auto added = recent_.Add(ctx, to, response.id, nullptr, &application); !added) {
      return fail(added.error());
    }
  }
  // Registered before the node goes out, since an answer could arrive before the send call
  // returns. From here on a failed send has to cancel the waiter.
  const std::shared_ptr<OneShot<Node>> waiter = sender_.transport().wait_response(response.id);
  // Starts as the error for an unknown server and is replaced only when a branch below matches, so
  // an unmatched server goes through the same cleanup as a failed send.
  Result<Sent> sent = Fail(kErrUnknownServer, "{} {}", kErrUnknownServer.text(), to.server);
  if (to.server == kUserServer || to.server == kMessengerServer) {
    sent = extra.peer ? Result<Sent>(Fail("peer messages to fb are not yet supported"))
                      : SendDMV3(ctx, to, own, response.id, *message_app, attrs, franking_tag,
                                 response.debug_timings);
  } else if (to.server == kGroupServer) {
    sent = SendGroupV3(ctx, to, own, response.id, *message_app, attrs, franking_tag,
                       response.debug_timings);
  }
  if (!sent) {
    sender_.transport().cancel_response(response.id);
    // As for end-to-end sends: only what no connection can carry is forgotten.
    if (!extra.peer && sent.error().Is(kErrFrameTooLarge)) recent_.Forget(to, response.id);
    return fail(sent.error());
  }
  auto ack =
      sender_.AwaitAck(ctx, response.id, sent->bytes, waiter, timeout, response.debug_timings);
  if (!ack) return fail(ack.error());
  // The participant hash of the devices addressed is handed over for reading the answer. The
  // response is returned together with the result, even when that result is an error.
  Result<void> result = sender_.ReadAck(*ack, sent->phash, to, response);
  return {response, result};
}

// Builds the message node for both kinds of send. A direct send passes a payload and no skdm, a
// group send an skdm and no payload; the null payload is also what switches off the media type and
// the check for reached recipients.
Result<FBMessageSender::Prepared> FBMessageSender::PrepareMessageNodeV3(
    const Context& ctx, const JID& to, const std::string& id,
    const MessageTransport_Payload* payload, const SenderKeyAnnouncement* skdm,
    const FBMessageAttrs& attrs, ByteView franking_tag, const std::vector<JID>& participants,
    MessageDebugTimings& timings) {
  const Stopwatch get_devices;
  TRY_ASSIGN_PREFIX(std::vector<JID> devices,
                    sender_.directory().get_user_devices(ctx, participants),
                    "failed to get device list");
  timings.get_devices = get_devices.Elapsed();

  AttrMap enc_attrs{{"v", std::string("3")}};
  // The media type belongs on the enc node that holds the content. In a group that is the skmsg
  // node, where SendGroupV3 sets it.
  if (payload != nullptr && !attrs.media_type.empty()) {
    enc_attrs.emplace("mediatype", attrs.media_type);
  }
  if (!attrs.decrypt_fail.empty()) enc_attrs.emplace("decrypt-fail", attrs.decrypt_fail);
  AttrMap node_attrs{{"id", id}, {"type", attrs.type}, {"to", to}};
  if (!attrs.edit.empty()) node_attrs.emplace("edit", attrs.edit);

  // Prepared for every send, but EncryptMessageForDevicesV3 puts it only into copies for the
  // account's own devices, to tell them which chat the message went to.
  DeviceSentMessage dsm;
  dsm.set_destinationjid(to.String());
  dsm.set_phash("");
  const Stopwatch peer_encrypt;
  TRY_ASSIGN(DeviceEncryptor::Encrypted encrypted,
             EncryptMessageForDevicesV3(ctx, devices, id, payload, skdm, &dsm, enc_attrs));
  timings.peer_encrypt = peer_encrypt.Elapsed();
  // As on the ordinary path: a direct send that reaches none of the recipient's devices is no
  // send at all.
  if (payload != nullptr && encrypted.recipients_reached == 0) {
    // A group send gets past this check even with no device reached, because its content is in the
    // skmsg node and not in these copies.
    return Fail("failed to encrypt message for any device of {}", to);
  }

  std::vector<Node> children;
  children.push_back(MakeNode("participants", {}, std::move(encrypted.participants)));
  AttrMap meta;
  // A poll vote gives a meta node with polltype "vote" and decrypt-fail "hide"; plain text gives
  // neither and has no meta node.
  if (!attrs.poll_type.empty()) meta.emplace("polltype", attrs.poll_type);
  if (!attrs.decrypt_fail.empty()) meta.emplace("decrypt-fail", attrs.decrypt_fail);
  if (!meta.empty()) children.push_back(MakeNode("meta", std::move(meta)));
  children.push_back(
      MakeNode("franking", {}, std::vector{MakeNode("franking_tag", {}, ToBytes(franking_tag))}));
  children.push_back(MakeNode(
      "trace", {}, std::vector{MakeNode("request_id", {}, ToBytes(Uuid::Random().bytes()))}));
  // The full device list goes back to the caller for the participant hash, including devices that
  // the encryptor may have left out.
  return Prepared{.node = MakeNode("message", std::move(node_attrs), std::move(children)),
                  .devices = std::move(devices)};
}

Result<DeviceEncryptor::Encrypted> FBMessageSender::EncryptMessageForDevicesV3(
    const Context& ctx, const std::vector<JID>& devices, std::string_view id,
    const MessageTransport_Payload* payload, const SenderKeyAnnouncement* skdm,
    const DeviceSentMessage* dsm, const AttrMap& enc_attrs) {
  // Lives outside the lambda because the returned view points into it. Each call overwrites the
  // buffer, so a view is valid only until the next call.
  std::string transport;
  const auto transport_of = [&](bool own_copy) -> Result<ByteView> {
    // Builds a new transport with its own padding on each call; own_copy decides whether the
    // device-sent part goes in.
    TRY_ASSIGN(transport, DeviceTransportV3(payload, skdm, own_copy ? dsm : nullptr));
    return ByteView(transport);
  };
  return encryptor_.EncryptForDevices(ctx, devices, id, transport_of, true, enc_attrs);
}

Result<FBMessageSender::Sent> FBMessageSender::SendDMV3(const Context& ctx, const JID& to,
                                                        const JID& own, const std::string& id,
                                                        const std::string& message_app,
                                                        const FBMessageAttrs& attrs,
                                                        ByteView franking_tag,
                                                        MessageDebugTimings& timings) {
  const MessageTransport_Payload payload = ApplicationPayload(message_app);
  // The account itself is a participant next to the recipient, without its device number, so that
  // its other devices are looked up and receive the message too.
  TRY_ASSIGN(Prepared prepared, PrepareMessageNodeV3(ctx, to, id, &payload, nullptr, attrs,
                                                     franking_tag, {to, own.ToNonAD()}, timings));
  // In a direct send the hash stays off the node and serves only for reading the answer; a group
  // send also puts it on the node.
  Sent sent{.phash = ParticipantListHashV2(prepared.devices)};
  const Stopwatch send;
  TRY_ASSIGN_PREFIX(sent.bytes, sender_.transport().send_node_and_get_data(ctx, prepared.node),
                    "failed to send message node");
  timings.send = send.Elapsed();
  return sent;
}

Result<FBMessageSender::Sent> FBMessageSender::SendGroupV3(const Context& ctx, const JID& to,
                                                           const JID& own, const std::string& id,
                                                           const std::string& message_app,
                                                           const FBMessageAttrs& attrs,
                                                           ByteView franking_tag,
                                                           MessageDebugTimings& timings) {
  const GroupDirectory& groups = sender_.groups();
  // The directory is an optional function, and calling it while empty would throw.
  if (!groups.get_cached_group_data) return Fail("no group directory to send to {}", to);
  const Stopwatch get_participants;
  TRY_ASSIGN_PREFIX(const std::shared_ptr<const GroupDirectory::SendData> group,
                    groups.get_cached_group_data(ctx, to), "failed to get group members");
  timings.get_participants = get_participants.Elapsed();

  // The group's copy: the payload under the sender key, with its own padding and the directive
  // that keeps it in the members' backups.
  WAMsgTransport::MessageTransport transport;
  *transport.mutable_payload() = ApplicationPayload(message_app);
  // Padding separate from that of the device copies, which DeviceTransportV3 makes for itself.
  transport.mutable_protocol()->mutable_integral()->set_padding(ToString(PadMessage({})));
  auto& backup = *transport.mutable_protocol()->mutable_ancillary()->mutable_backupdirective();
  backup.set_messageid(id);
  backup.set_actiontype(
      WAMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective_ActionType_UPSERT);
  TRY_ASSIGN_PREFIX(const std::string group_plaintext, Encode(transport),
                    "failed to marshal message transport");

  // The account's sender key for a chat is the one of its LID, as on the ordinary path, so that
  // both paths and the receiving side agree on the address.
  const JID own_lid = device_.GetLID().IsEmpty() ? own : device_.GetLID();
  const signal::SenderKeyName name{
      .group_id = to.String(),
      .sender = {.name = own_lid.SignalAddressUser(), .device_id = own_lid.device}};
  SenderKeyAnnouncement skdm;
  skdm.set_groupid(to.String());
  Bytes ciphertext;
  const Stopwatch group_encrypt;
  {
    // Held across both the creation of the announcement and the encryption, because each
    // encryption moves the stored key chain forward. Two sends to one group running at once could
    // otherwise start from the same chain state. The name covers group and sender, so other groups
    // do not wait.
    const SessionLocks::Guard guard =
        sender_.locks().Lock({"senderkey " + name.group_id + " " + name.sender.String()});
    DeviceSignalStore store(device_);
    // Has to come before Encrypt: the announcement carries the chain as it stands now, and a
    // receiver can only move forward from there. Announced after the encryption, it would not let
    // new receivers read this message.
    TRY_ASSIGN_PREFIX(const signal::SenderKeyDistributionMessage created,
                      signal::GroupSessionBuilder(store).Create(ctx, name),
                      "failed to create sender key distribution message to send {} to {}", id, to);
    skdm.set_axolotlsenderkeydistributionmessage(ToString(created.serialized()));
    TRY_ASSIGN_PREFIX(ciphertext, signal::GroupCipher(store, name).Encrypt(ctx, group_plaintext),
                      "failed to encrypt group message to send {} to {}", id, to);
  }
  timings.group_encrypt = group_encrypt.Elapsed();

  // The null payload keeps the content out of the device copies; they carry only the sender key
  // announcement.
  TRY_ASSIGN(Prepared prepared, PrepareMessageNodeV3(ctx, to, id, nullptr, &skdm, attrs,
                                                     franking_tag, group->members, timings));
  Sent sent{.phash = ParticipantListHashV2(prepared.devices)};
  // Set here and not in PrepareMessageNodeV3, since the device list is only known once that has
  // returned.
  prepared.node.attrs.insert_or_assign("phash", sent.phash);
  AttrMap skmsg_attrs{{"v", std::string("3")}, {"type", std::string("skmsg")}};
  if (!attrs.media_type.empty()) skmsg_attrs.emplace("mediatype", attrs.media_type);
  // Relies on PrepareMessageNodeV3 giving the node a list of children; with other content std::get
  // would throw. The skmsg node is added once for the whole group, after the participants.
  std::get<std::vector<Node>>(prepared.node.content)
      .push_back(MakeNode("enc", std::move(skmsg_attrs), std::move(ciphertext)));
  const Stopwatch send;
  TRY_ASSIGN_PREFIX(sent.bytes, sender_.transport().send_node_and_get_data(ctx, prepared.node),
                    "failed to send message node");
  timings.send = send.Elapsed();
  return sent;
}

}  // namespace ostrel::tamsel
