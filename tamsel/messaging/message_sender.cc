/*
 * Turns one message into one node on the connection and waits for the server's acknowledgement.
 * SendMessage settles the id, the addresses and the recipients, takes the single send slot, stores
 * what later lookups need and then picks a path by the recipient's server. The direct, group, peer
 * and newsletter paths each build their own node and write it through WriteNode, handing back the
 * written bytes and, for direct and group sends, a hash of the device list. AwaitAck uses the
 * bytes to resend after a lost connection, and ReadAck compares the hash with the server's. The
 * waiter must be registered before the write, and the slot stays held until the acknowledgement is
 * read or given up.
 */
#include "tamsel/messaging/message_sender.h"

#include <algorithm>

#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/message_kind.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/messaging/reporting_token.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/types/own_account.h"
#include "tamsel/types/participant_hash.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

// Given to bot messages that name no persona of their own.
constexpr std::string_view kDefaultBotPersona = "867051314767696$760019659443059";

// Such a node can reach a waiter in place of an acknowledgement. AwaitAck takes it as a sign that
// the answer was lost with the connection, and resends.
bool IsConnectionEnd(const Node& node) {
  return node.tag == "xmlstreamend" || node.tag == "stream:error";
}

// Releases the send slot on every way out of a send.
class SlotRelease {
 public:
  // Construct it only once the slot is held, since the destructor releases unconditionally. It
  // can't be copied, because a second copy would release a slot that another send may have taken
  // by then.
  explicit SlotRelease(std::function<void()> release) : release_(std::move(release)) {}
  ~SlotRelease() { release_(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  std::function<void()> release_;
};

std::string AckText(const Node& ack, std::string_view key) {
  return AttrUtility(ack.attrs).OptionalString(key);
}

// A protocol message with no type set counts as a revoke too.
bool IsRevoke(const Message& message) {
  if (!message.has_protocolmessage()) return false;
  const auto& protocol = message.protocolmessage();
  return !protocol.has_type() || protocol.type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE;
}

// The protocol message inside an edit: its key names the message edited.
const WAWebProtobufsE2E::ProtocolMessage& EditProtocol(const Message& message) {
  // Unset protobuf submessages read as default instances, so this chain works on a message without
  // an edit as well. The key's id is then empty, which SendMessage refuses for newsletters.
  return message.editedmessage().message().protocolmessage();
}

// The message that goes to an inline bot in place of the caller's: the text as an invocation,
// with the caller's context.
Message BotInvocation(const Message& message) {
  Message invocation;
  Message& invoked = *invocation.mutable_botinvokemessage()->mutable_message();
  *invoked.mutable_extendedtextmessage() = message.extendedtextmessage();
  *invoked.mutable_messagecontextinfo()->mutable_botmetadata() =
      message.messagecontextinfo().botmetadata();
  *invocation.mutable_messagecontextinfo() = message.messagecontextinfo();
  // The outer context is copied whole and so carries the message secret, from which InlineBotNode
  // derives the bot's own. The inner message gets the bot metadata alone.
  return invocation;
}

// The session flag has three states: unset leaves the attribute out, while false is written as
// "false". The thread's sender goes out only together with the thread's message id.
Node MetaNode(const MsgMetaInfo& meta) {
  AttrMap attrs;
  if (meta.deprecated_lid_session) {
    attrs.emplace("deprecated_lid_session", *meta.deprecated_lid_session ? "true" : "false");
  }
  if (!meta.thread_message_id.empty()) {
    attrs.emplace("thread_msg_id", meta.thread_message_id);
    attrs.emplace("thread_msg_sender_jid", meta.thread_message_sender_jid);
  }
  return MakeNode("meta", std::move(attrs));
}

}  // namespace

// Some callbacks may be left empty: silenced, query_lid, forget_user and the group callbacks are
// tested before they are called. The transport's other functions and get_user_devices are called
// unchecked and must be set. A null tokens pointer makes SendDM leave out the privacy token.
MessageSender::MessageSender(Device& device, MessageTransport transport, DeviceDirectory directory,
                             GroupDirectory groups, RecentMessages& recent,
                             DeviceEncryptor& encryptor, SessionLocks& locks,
                             TrustedContactTokens* tokens, Logger log, Settings settings)
    : device_(device),
      transport_(std::move(transport)),
      directory_(std::move(directory)),
      groups_(std::move(groups)),
      recent_(recent),
      encryptor_(encryptor),
      locks_(locks),
      tokens_(tokens),
      log_(std::move(log)),
      settings_(settings) {}

// The slot is a flag under the mutex, not the mutex itself, so that a send can stop queueing when
// its context ends and the mutex is never held during network work. If the wait fails the flag is
// untouched, and the caller must not release.
Result<void> MessageSender::AcquireSendSlot(const Context& ctx) {
  std::unique_lock lock(send_mutex_);
  TRY(ctx.Wait(send_released_, lock, [&] { return !sending_; }));
  sending_ = true;
  return {};
}

void MessageSender::ReleaseSendSlot() {
  {
    const std::lock_guard lock(send_mutex_);
    sending_ = false;
  }
  // Notified after the mutex is let go, so the woken send needn't block on it at once. One is
  // enough, since a single send can take the slot.
  send_released_.notify_one();
}

// The peer flag sends to the account's own address without a LID lookup, leaves the message out of
// the recent messages and goes through SendPeer instead of SendDM.
std::pair<SendResponse, Result<void>> MessageSender::SendPeerMessage(const Context& ctx,
                                                                     Message& message) {
  const JID own = device_.GetJID();
  if (own.IsEmpty()) return {SendResponse{}, Fail(kErrNotLoggedIn)};
  return SendMessage(ctx, own.ToNonAD(), message, SendRequestExtra{.peer = true});
}

// The caller's message may be changed: it can gain a message secret and bot metadata. The response
// is returned on failure too, filled in as far as the send got, so the id may be set alongside an
// error.
std::pair<SendResponse, Result<void>> MessageSender::SendMessage(const Context& caller_ctx,
                                                                 const JID& to, Message& message,
                                                                 const SendRequestExtra& extra) {
  // Until its node is written, the send gives up when the service falls silent: it is refused as
  // not connected, and is never written later, when the caller no longer waits for it. Once
  // written, it waits for its acknowledgement as long as the caller lets it.
  const CancelScope until_silent(caller_ctx,
                                 transport_.silenced ? transport_.silenced() : std::stop_token());
  const Context& ctx = until_silent.context();
  bool written = false;
  SendResponse response;
  const auto fail = [&](Error error) {
    // If the derived context has ended while the caller's has not, the silence ended it, and the
    // error is reworded to say so. A cancel by the caller keeps its own error, as does any failure
    // after the write.
    if (!written && ctx.Done() && !caller_ctx.Done()) {
      error = MakeSilencedError(error);
    }
    return std::pair{response, Result<void>(Fail(error))};
  };
  if (to.device != 0 && !extra.peer) return fail(kErrRecipientADJID);
  const JID own_id = device_.GetJID();
  if (own_id.IsEmpty()) return fail(kErrNotLoggedIn);
  // Zero selects the default. A negative time-out switches it off, because AwaitAck sets a
  // deadline only for positive values.
  const Duration timeout = extra.timeout == Duration::zero() ? kDefaultSendTimeout : extra.timeout;
  response.id = extra.id.empty() ? NewMessageID(own_id) : extra.id;
  // This overrides an id given in the request.
  if (to.server == kNewsletterServer && (message.has_editedmessage() || IsRevoke(message))) {
    // Edits and deletes of a newsletter message go out under the id of the message they change.
    response.id = message.has_editedmessage() ? EditProtocol(message).key().id()
                                              : message.protocolmessage().key().id();
    if (response.id.empty()) {
      return fail(Error("a newsletter edit or delete must name the message it changes"));
    }
  }
  if (!extra.inline_bot_jid.IsEmpty() && !IsBot(extra.inline_bot_jid)) {
    return fail(kErrInvalidInlineBotID);
  }

  const bool bot_mode = IsBot(to) || !extra.inline_bot_jid.IsEmpty();
  if (bot_mode || (ShouldIncludeReportingToken(message, settings_.send_reporting_tokens))) {
    auto& context_info = *message.mutable_messagecontextinfo();
    // A secret set by the caller is kept. It must be in place before BotInvocation copies the
    // context below, since the inline bot's secret and the reporting token both depend on it.
    if (!context_info.has_messagesecret()) {
      context_info.set_messagesecret(ToString(RandomArray<32>()));
    }
    if (bot_mode && !context_info.has_botmetadata()) {
      context_info.mutable_botmetadata()->set_personaid(std::string(kDefaultBotPersona));
    }
  }

  NodeExtras extras;
  Message invocation;
  // From here on use this pointer, not the caller's message: with an inline bot it is the
  // invocation that is measured, stored, encrypted and sent. The invocation is declared in this
  // scope so that the pointer holds to the end.
  const Message* sending = &message;
  if (!extra.inline_bot_jid.IsEmpty()) {
    invocation = BotInvocation(message);
    sending = &invocation;
  }
  // Every node that carries the message holds at least its encoding once, encrypted or not: one
  // that no frame could hold is refused before it is encoded, stored or encrypted, and before
  // anything is asked of the server for it, so that it fails the same whoever it goes to.
  if (auto fits = CheckFrameSize(sending->ByteSizeLong()); !fits) {
    return fail(fits.error().Wrap("message does not fit a frame"));
  }
  if (!extra.inline_bot_jid.IsEmpty()) {
    auto bot = InlineBotNode(ctx, extra.inline_bot_jid, response.id, invocation);
    if (!bot) return fail(bot.error());
    extras.bot = *std::move(bot);
  }
  if (extra.meta) extras.meta = MetaNode(*extra.meta);
  if (extra.additional_nodes) extras.additional = *extra.additional_nodes;

  // The address to send to and the account's own matching address. Both may switch to LIDs below,
  // and everything stored or sent afterwards must use these and not the originals.
  JID recipient = to;
  JID own = own_id;
  std::vector<JID> members;
  std::string addressing_mode;
  if (to.server == kGroupServer) {
    if (!groups_.get_cached_group_data) return fail(Error("group sending is not set up"));
    const Stopwatch get_participants;
    auto group = groups_.get_cached_group_data(ctx, to);
    if (!group) return fail(group.error().Wrap("failed to get group members"));
    response.debug_timings.get_participants = get_participants.Elapsed();
    members = (*group)->members;
    // A "lid" group uses the account's LID and says so in the node. An announcement group with
    // meta also uses the LID but is marked "pn". Any other group keeps the phone number address
    // and gets no attribute.
    if ((*group)->addressing_mode == "lid") {
      own = device_.GetLID();
      addressing_mode = "lid";
    } else if ((*group)->community_announcement_group && extra.meta) {
      own = device_.GetLID();
      addressing_mode = "pn";
    }
  } else if (to.server == kBroadcastServer) {
    const Stopwatch get_participants;
    auto recipients = GetBroadcastListParticipants(ctx, to);
    if (!recipients) return fail(recipients.error().Wrap("failed to get broadcast list members"));
    response.debug_timings.get_participants = get_participants.Elapsed();
    members = *std::move(recipients);
  } else if (to.server == kLidServer) {
    own = device_.GetLID();
  } else if (to.server == kUserServer && device_.LIDMigrationTimestamp() > 0 && !extra.peer) {
    // After the LID migration, a phone number address is swapped for its LID. The stored mapping
    // is tried first and the directory is asked only if it is empty; still having none refuses the
    // send rather than falling back to the phone number.
    const Stopwatch lid_fetch;
    auto lid = device_.LIDs()->GetLIDForPN(ctx, to);
    if (!lid) return fail(lid.error().Wrap(fmt::format("failed to get LID for PN {}", to)));
    if (lid->IsEmpty() && directory_.query_lid) {
      lid = directory_.query_lid(ctx, to);
      if (!lid) {
        return fail(
            lid.error().Wrap(fmt::format("failed to get user info for {} to fill LID cache", to)));
      }
    }
    if (lid->IsEmpty()) return fail(Error(fmt::format("no LID found for {} from server", to)));
    response.debug_timings.lid_fetch = lid_fetch.Elapsed();
    log_.Debugf("Replacing SendMessage destination with LID as migration timestamp is set {} -> {}",
                to, *lid);
    recipient = *lid;
    own = device_.GetLID();
  }
  response.sender = own;

  // Members and LIDs are looked up before queueing, so a slow lookup doesn't hold up other sends.
  // From here until this method returns, the wait for the acknowledgement included, no other send
  // gets past this point.
  const Stopwatch queue;
  if (auto acquired = AcquireSendSlot(ctx); !acquired) return fail(acquired.error());
  const SlotRelease release([this] { ReleaseSendSlot(); });
  response.debug_timings.queue = queue.Elapsed();

  if (!extra.peer) {
    // Remembered before the write, because a device may ask for the message again as soon as it is
    // out. Failing to store it therefore stops the send.
    if (auto added = recent_.Add(ctx, recipient, response.id, sending, nullptr); !added) {
      return fail(added.error());
    }
  }
  // Losing the secret is only logged and the send goes on, unlike a failure to remember the
  // message. It is filed under the resolved recipient and own address, so a later lookup has to
  // start from those forms.
  if (sending->messagecontextinfo().has_messagesecret()) {
    const auto stored = device_.MsgSecrets()->PutMessageSecret(
        ctx, recipient, own, response.id, sending->messagecontextinfo().messagesecret());
    if (!stored) {
      log_.Warnf("Failed to store message secret key for outgoing message {}: {}", response.id,
                 stored.error());
    } else {
      log_.Debugf("Stored message secret key for outgoing message {}", response.id);
    }
  }

  // Registered before the node is written, or a quick acknowledgement could arrive with nobody
  // waiting for it. Every failure up to the write must cancel it again, as the block below does.
  const std::shared_ptr<OneShot<Node>> waiter = transport_.wait_response(response.id);
  // Starts out as a failure, so a server that none of the branches handles falls into the same
  // clean-up as a failed send.
  Result<Sent> sent = Fail(kErrUnknownServer, "{} {}", kErrUnknownServer.text(), recipient.server);
  if (recipient.server == kUserServer || recipient.server == kLidServer ||
      recipient.server == kBotServer) {
    sent = extra.peer
               ? SendPeer(ctx, recipient, response.id, *sending, response.debug_timings)
               : SendDM(ctx, own, recipient, response.id, *sending, extras, response.debug_timings);
  } else if (recipient.server == kGroupServer || recipient.server == kBroadcastServer) {
    sent = SendGroup(ctx, own, recipient, members, response.id, *sending, addressing_mode, extras,
                     response.debug_timings);
  } else if (recipient.server == kNewsletterServer) {
    sent = SendNewsletter(ctx, recipient, response.id, *sending, extra.media_handle,
                          response.debug_timings);
  }
  if (!sent) {
    transport_.cancel_response(response.id);
    // The remembered message and its secret stay, but for a node that no connection can carry:
    // no device can ever ask for that one, and it may hold many megabytes.
    if (!extra.peer && sent.error().Is(kErrFrameTooLarge)) recent_.Forget(recipient, response.id);
    return fail(sent.error());
  }

  // From here the silence no longer matters: errors aren't reworded, and AwaitAck gets the
  // caller's context instead of the one that ends on silence.
  written = true;
  auto ack =
      AwaitAck(caller_ctx, response.id, sent->bytes, waiter, timeout, response.debug_timings);
  if (!ack) return fail(ack.error());
  Result<void> result = ReadAck(*ack, sent->phash, recipient, response);
  return {response, result};
}

// An error code from the server doesn't end the reading. The server id, the time and the hash
// check are handled either way, so the response is filled in even when the result is a failure.
Result<void> MessageSender::ReadAck(const Node& ack, const std::string& sent_phash,
                                    const JID& recipient, SendResponse& response) {
  AttrUtility attrs(ack.attrs);
  response.server_id = attrs.OptionalInt64("server_id");
  response.timestamp = attrs.OptionalUnixTime("t");
  Result<void> result;
  if (const std::int64_t code = attrs.OptionalInt64("error"); code != 0) {
    result = Fail(kErrServerReturnedError, "{} {}", kErrServerReturnedError.text(), code);
  }
  // A different hash suggests that the device or member list used here was out of date. It doesn't
  // fail the send; the group or user is forgotten so that a later send can look it up afresh.
  // Broadcast recipients have nothing forgotten.
  if (const std::string phash = AckText(ack, "phash"); !phash.empty() && phash != sent_phash) {
    log_.Warnf(
        "Server returned different participant list hash ({} != {}) when sending to {}. Some "
        "devices may not have received the message.",
        sent_phash, phash, recipient);
    if (recipient.server == kGroupServer) {
      if (groups_.forget_group) groups_.forget_group(recipient);
    } else if (recipient.server != kBroadcastServer && directory_.forget_user) {
      directory_.forget_user(recipient);
    }
  }
  return result;
}

Result<Node> MessageSender::AwaitAck(const Context& ctx, const std::string& id, const Bytes& bytes,
                                     const std::shared_ptr<OneShot<Node>>& waiter, Duration timeout,
                                     MessageDebugTimings& timings) {
  // The request's time-out covers the resend too, so that a silent server never holds the send
  // slot for ever.
  const Context wait_ctx = timeout > Duration::zero() ? ctx.WithTimeout(timeout) : ctx;
  const auto timed_out = [&](const Error& error) {
    // Only this method's own deadline becomes kErrMessageTimedOut. If the caller's context has
    // ended as well, the original error is kept.
    return !ctx.Done() && wait_ctx.Done() ? Error(kErrMessageTimedOut) : error;
  };
  const Stopwatch resp;
  Result<Node> answer = waiter->Wait(wait_ctx);
  if (!answer) {
    // Drops the registration, so that nothing stays behind under this id once the wait is given
    // up.
    transport_.cancel_response(id);
    return Fail(timed_out(answer.error()));
  }
  timings.resp = resp.Elapsed();
  if (!IsConnectionEnd(*answer)) return answer;

  const Stopwatch retry;
  // The resend gets what is left of the time: with 10 seconds allowed and 4 used before the
  // connection ended, about 6 remain. Without a deadline, -1 is passed.
  const Duration remaining = wait_ctx.Remaining().value_or(Duration(-1));
  // The same bytes go out again under the same id, so nothing is encrypted a second time and the
  // device hash stays the one computed for the first write.
  Result<Node> resent = transport_.resend(wait_ctx, id, bytes, *answer, remaining);
  timings.retry = retry.Elapsed();
  if (!resent) return Fail(timed_out(resent.error()));
  return resent;
}

// Builds the node shared by direct and group sends. For a direct send the plaintext is the message
// itself and device_sent the variant for the account's own devices; for a group it is just the
// sender key distribution, and SendGroup adds the encrypted body afterwards.
Result<MessageSender::Prepared> MessageSender::PrepareMessageNode(
    const Context& ctx, const JID& to, const std::string& id, const Message& message,
    const std::vector<JID>& participants, ByteView plaintext, std::optional<ByteView> device_sent,
    const std::string& addressing_mode, const NodeExtras& extras, MessageDebugTimings& timings) {
  const Stopwatch get_devices;
  TRY_ASSIGN_PREFIX(std::vector<JID> devices, directory_.get_user_devices(ctx, participants),
                    "failed to get device list");
  timings.get_devices = get_devices.Elapsed();
  if (to.server == kGroupServer) {
    // Hosted devices are left out of group sends. This has to precede the size check and the
    // encryption, and it also keeps them out of the participant hash, which is computed from the
    // list returned here.
    std::erase_if(devices, [](const JID& device) {
      return device.server == kHostedServer || device.server == kHostedLidServer;
    });
  }

  // Each device reached gets a copy at least as large as the plaintext, all in one node, and the
  // sending device itself gets none: a node that no frame could hold is refused before anything
  // is encrypted.
  const std::size_t copies = std::max<std::size_t>(devices.size(), 2) - 1;
  if (auto fits = CheckFrameSize(plaintext.size() * copies); !fits) {
    return Fail(fits.error().Wrap(
        fmt::format("message does not fit a frame for its {} devices", devices.size())));
  }

  const std::string type = GetTypeFromMessage(message);
  AttrMap enc_attrs;
  // Only direct sends carry the media type on the per-device nodes. In a group these hold just the
  // key distribution, and SendGroup puts the media type on the node with the body.
  if (const std::string media_type = GetMediaTypeFromMessage(message);
      device_sent && !media_type.empty()) {
    enc_attrs.emplace("mediatype", media_type);
  }
  AttrMap attrs{{"id", id}, {"type", type}, {"to", to}};
  if (!addressing_mode.empty()) attrs.emplace("addressing_mode", addressing_mode);
  if (const std::string edit = GetEditAttribute(message); !edit.empty()) {
    attrs.emplace("edit", edit);
    enc_attrs.insert_or_assign("decrypt-fail", std::string("hide"));
  }
  // An edit may have set this attribute already, hence the assignment rather than a plain insert.
  // The attributes must be complete before EncryptForDevices, which puts them to use.
  if (type == "reaction" || message.has_pollupdatemessage()) {
    enc_attrs.insert_or_assign("decrypt-fail", std::string("hide"));
  }

  const Stopwatch peer_encrypt;
  TRY_ASSIGN(DeviceEncryptor::Encrypted encrypted,
             encryptor_.EncryptForDevices(ctx, devices, id, plaintext, device_sent, enc_attrs));
  timings.peer_encrypt = peer_encrypt.Elapsed();

  // The participants are counted here because the next statement moves them into the node.
  Prepared prepared{.devices = std::move(devices),
                    .recipients_reached = encrypted.recipients_reached,
                    .node_targets = encrypted.participants.size()};
  std::vector<Node> children =
      GetMessageContent(MakeNode("participants", {}, std::move(encrypted.participants)), message,
                        encrypted.includes_identity && !settings_.messenger_mode()
                            ? std::optional<Node>(MakeDeviceIdentityNode(device_))
                            : std::nullopt,
                        extras);
  prepared.node = MakeNode("message", std::move(attrs), std::move(children));
  return prepared;
}

// Needs a node whose content is a list of children, as PrepareMessageNode builds it; std::get
// throws on any other content. Without a message secret no token is added, even when the settings
// ask for one.
void MessageSender::AppendReportingToken(Node& node, ByteView plaintext, const Message& message,
                                         const JID& own, const JID& to,
                                         const std::string& id) const {
  if (ShouldIncludeReportingToken(message, settings_.send_reporting_tokens) &&
      !message.messagecontextinfo().messagesecret().empty()) {
    std::get<std::vector<Node>>(node.content)
        .push_back(GetMessageReportingToken(plaintext, message, own, to, id));
  }
}

Result<Bytes> MessageSender::WriteNode(const Context& ctx, const Node& node,
                                       MessageDebugTimings& timings) {
  const Stopwatch send;
  // The last point at which a cancelled or silenced send can still be withdrawn.
  TRY(ctx.Check());
  // Whole or not at all: a frame cut short would leave the connection unreadable to the server,
  // and one handed to the socket may go out whatever the caller does meanwhile.
  TRY_ASSIGN_PREFIX(Bytes bytes, transport_.send_node_and_get_data(ctx.WithoutCancel(), node),
                    "failed to send message node");
  timings.send = send.Elapsed();
  return bytes;
}

// Encrypts the message separately for each device of the recipient and of the account itself, so
// that the account's other devices see what was sent. Those get the device-sent variant when
// MarshalMessage produced one.
Result<MessageSender::Sent> MessageSender::SendDM(const Context& ctx, const JID& own, const JID& to,
                                                  const std::string& id, const Message& message,
                                                  const NodeExtras& extras,
                                                  MessageDebugTimings& timings) {
  const Stopwatch marshal;
  TRY_ASSIGN(const MarshaledMessage marshaled, MarshalMessage(to, &message));
  timings.marshal = marshal.Elapsed();

  // In the own chat every device is the account's: they all get the device-sent copy, and the
  // user is asked for once.
  const bool own_chat = IsOwnUser(to, {.id = device_.GetJID(), .lid = device_.GetLID()});
  std::vector<JID> participants{to};
  if (!own_chat) participants.push_back(own.ToNonAD());
  TRY_ASSIGN(
      Prepared prepared,
      PrepareMessageNode(
          ctx, to, id, message, participants, marshaled.plaintext,
          marshaled.device_sent ? std::optional<ByteView>(*marshaled.device_sent) : std::nullopt,
          "", extras, timings));
  // A message that reached none of the recipient's devices has not been sent, whatever the
  // server would say to the node; in the own chat, one that reached no other device of the
  // account.
  if (own_chat ? prepared.node_targets == 0 : prepared.recipients_reached == 0) {
    return Fail("failed to encrypt message for any device of {}", to);
  }
  AppendReportingToken(prepared.node, marshaled.plaintext, message, own, to, id);
  // The token is optional. A failed lookup is logged and an empty token adds no node, and the
  // message goes out in both cases.
  if (tokens_ != nullptr) {
    auto token = tokens_->EnsureToken(ctx, to);
    if (!token) {
      log_.Warnf("Failed to get privacy token for {}: {}", to, token.error());
    } else if (*token && !(*token)->empty()) {
      std::get<std::vector<Node>>(prepared.node.content)
          .push_back(MakeNode("tctoken", {}, **token));
    }
  }

  // Covers every device looked up, including those that encryption could not reach. It isn't put
  // in the node here, unlike for groups, but serves ReadAck for comparison.
  Sent sent{.phash = ParticipantListHashV2(prepared.devices)};
  TRY_ASSIGN(sent.bytes, WriteNode(ctx, prepared.node, timings));
  if (tokens_ != nullptr) tokens_->AfterDirectSend(ctx, to);
  return sent;
}

// Encrypts the body once with the account's sender key, then sends each member device that key in
// its own encrypted copy. The node thus grows with the number of devices by the size of the key
// distribution, not of the body.
Result<MessageSender::Sent> MessageSender::SendGroup(const Context& ctx, const JID& own,
                                                     const JID& to, const std::vector<JID>& members,
                                                     const std::string& id, const Message& message,
                                                     const std::string& addressing_mode,
                                                     const NodeExtras& extras,
                                                     MessageDebugTimings& timings) {
  const Stopwatch marshal;
  TRY_ASSIGN(const MarshaledMessage marshaled, MarshalMessage(to, &message));
  timings.marshal = marshal.Elapsed();

  // The account's sender key for the chat is always the one of its LID.
  const JID own_lid = device_.GetLID();
  const signal::SenderKeyName name{
      .group_id = to.String(),
      .sender = {.name = own_lid.SignalAddressUser(), .device_id = own_lid.device}};
  const Stopwatch group_encrypt;
  std::string distribution;
  Bytes ciphertext;
  {
    // One lock covers creating the distribution and encrypting with it. Each encryption advances
    // the sender key's chain, so two running side by side could use the same step twice. It is
    // released before the device lookup, which doesn't need it.
    const SessionLocks::Guard guard =
        locks_.Lock({"senderkey " + name.group_id + " " + name.sender.String()});
    DeviceSignalStore store(device_);
    TRY_ASSIGN_PREFIX(const signal::SenderKeyDistributionMessage created,
                      signal::GroupSessionBuilder(store).Create(ctx, name),
                      "failed to create sender key distribution message to send {} to {}", id, to);
    Message wrapper;
    wrapper.mutable_senderkeydistributionmessage()->set_groupid(to.String());
    wrapper.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        ToString(created.serialized()));
    TRY_ASSIGN_PREFIX(distribution, Encode(wrapper),
                      "failed to marshal sender key distribution message to send {} to {}", id, to);
    // Padding goes into the ciphertext alone; the reporting token below is computed from the
    // unpadded plaintext.
    TRY_ASSIGN_PREFIX(
        ciphertext, signal::GroupCipher(store, name).Encrypt(ctx, PadMessage(marshaled.plaintext)),
        "failed to encrypt group message to send {} to {}", id, to);
  }
  timings.group_encrypt = group_encrypt.Elapsed();

  TRY_ASSIGN(Prepared prepared, PrepareMessageNode(ctx, to, id, message, members, distribution,
                                                   std::nullopt, addressing_mode, extras, timings));
  Sent sent{.phash = ParticipantListHashV2(prepared.devices)};
  // The hash depends on the final device list, so it can be set only after PrepareMessageNode has
  // returned.
  prepared.node.attrs.insert_or_assign("phash", sent.phash);
  AttrMap skmsg{{"v", std::string("2")}, {"type", std::string("skmsg")}};
  if (const std::string media_type = GetMediaTypeFromMessage(message); !media_type.empty()) {
    skmsg.emplace("mediatype", media_type);
  }
  std::get<std::vector<Node>>(prepared.node.content)
      .push_back(MakeNode("enc", std::move(skmsg), std::move(ciphertext)));
  AppendReportingToken(prepared.node, marshaled.plaintext, message, own, to, id);
  TRY_ASSIGN(sent.bytes, WriteNode(ctx, prepared.node, timings));
  return sent;
}

Result<std::vector<JID>> MessageSender::GetBroadcastListParticipants(const Context& ctx,
                                                                     const JID& to) const {
  if (to != kStatusBroadcastJID) return Fail(kErrBroadcastListUnsupported);
  if (!groups_.status_recipients) return Fail("status sending is not set up");
  TRY_ASSIGN(std::vector<JID> recipients, groups_.status_recipients(ctx));
  const JID own = device_.GetJID();
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  // The account's own other devices get the status as well.
  if (std::ranges::none_of(recipients, [&](const JID& jid) { return jid.user == own.user; })) {
    recipients.push_back(own.ToNonAD());
  }
  return recipients;
}

// Encrypts for a single address with no device lookup, and so has no participants list and no hash
// to compare.
Result<Node> MessageSender::PreparePeerMessageNode(const Context& ctx, const JID& to,
                                                   const std::string& id, const Message& message,
                                                   MessageDebugTimings& timings) {
  AttrMap attrs{
      {"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  if (message.has_protocolmessage()) {
    const auto& protocol = message.protocolmessage();
    if (protocol.type() == WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      attrs.emplace("push_priority", std::string("high"));
    } else if (protocol.has_peerdataoperationrequestmessage() &&
               protocol.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                   WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
      attrs.emplace("push_priority", std::string("high_force"));
      attrs.emplace("privacy_sensitive", std::string("1"));
    }
  }
  const Stopwatch marshal;
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(message), "failed to marshal message");
  timings.marshal = marshal.Elapsed();

  // Only the encryption uses the LID; the node is still addressed to the phone number form.
  JID encryption = to;
  if (to.server == kUserServer) {
    TRY_ASSIGN_PREFIX(encryption, device_.LIDs()->GetLIDForPN(ctx, to),
                      "failed to get LID for PN {}", to);
  }
  const Stopwatch peer_encrypt;
  auto encrypted = encryptor_.EncryptForDevice(ctx, plaintext, encryption, {});
  if (!encrypted) {
    return Fail(encrypted.error().Wrap(fmt::format("failed to encrypt peer message for {}", to)));
  }
  timings.peer_encrypt = peer_encrypt.Elapsed();

  std::vector<Node> children;
  children.push_back(MakeNode("meta", {{"appdata", std::string("default")}}));
  children.push_back(std::move(encrypted->first));
  if (encrypted->second && !settings_.messenger_mode())
    children.push_back(MakeDeviceIdentityNode(device_));
  return MakeNode("message", std::move(attrs), std::move(children));
}

Result<MessageSender::Sent> MessageSender::SendPeer(const Context& ctx, const JID& to,
                                                    const std::string& id, const Message& message,
                                                    MessageDebugTimings& timings) {
  TRY_ASSIGN(const Node node, PreparePeerMessageNode(ctx, to, id, message, timings));
  // The hash stays empty, as no device list was used.
  Sent sent;
  TRY_ASSIGN(sent.bytes, WriteNode(ctx, node, timings));
  return sent;
}

// Newsletter content is sent as plain bytes and not encrypted. For an edit or a delete,
// SendMessage has already replaced the id with that of the message being changed.
Result<MessageSender::Sent> MessageSender::SendNewsletter(const Context& ctx, const JID& to,
                                                          const std::string& id,
                                                          const Message& message,
                                                          const std::string& media_handle,
                                                          MessageDebugTimings& timings) {
  AttrMap attrs{{"to", to}, {"id", id}, {"type", GetTypeFromMessage(message)}};
  if (!media_handle.empty()) attrs.emplace("media_id", media_handle);
  // What is actually encoded: the message itself, the new content inside an edit, or null for a
  // delete. The media type below is likewise read from this and not from the edit around it.
  const Message* content = &message;
  if (message.has_editedmessage()) {
    attrs.emplace("edit", std::string("3"));
    const auto& protocol = EditProtocol(message);
    content = protocol.has_editedmessage() ? &protocol.editedmessage() : nullptr;
  } else if (IsRevoke(message)) {
    attrs.emplace("edit", std::string("8"));
    content = nullptr;
  }
  const Stopwatch marshal;
  TRY_ASSIGN(const MarshaledMessage marshaled, MarshalMessage(to, content));
  timings.marshal = marshal.Elapsed();
  AttrMap plaintext_attrs;
  if (content != nullptr) {
    if (const std::string media_type = GetMediaTypeFromMessage(*content); !media_type.empty()) {
      plaintext_attrs.emplace("mediatype", media_type);
    }
  }
  std::vector<Node> children{
      MakeNode("plaintext", std::move(plaintext_attrs), ToBytes(marshaled.plaintext))};
  Sent sent;
  TRY_ASSIGN(sent.bytes,
             WriteNode(ctx, MakeNode("message", std::move(attrs), std::move(children)), timings));
  return sent;
}

// Makes the bot's own encrypted copy, placed beside the one for the chat. The bot receives a
// secret derived from the message secret by HKDF, never the message secret itself, since only the
// bot metadata is copied from the context.
Result<Node> MessageSender::InlineBotNode(const Context& ctx, const JID& bot, const std::string& id,
                                          const Message& invocation) {
  Message for_bot;
  *for_bot.mutable_botinvokemessage() = invocation.botinvokemessage();
  auto& context_info = *for_bot.mutable_messagecontextinfo();
  *context_info.mutable_botmetadata() = invocation.messagecontextinfo().botmetadata();
  context_info.set_botmessagesecret(
      ToString(ApplyBotMessageHKDF(ToBytes(invocation.messagecontextinfo().messagesecret()))));
  TRY_ASSIGN(const MarshaledMessage marshaled, MarshalMessage(bot, &for_bot));
  TRY_ASSIGN(DeviceEncryptor::Encrypted encrypted,
             encryptor_.EncryptForDevices(ctx, {bot}, id, marshaled.plaintext, std::nullopt, {}));
  // A bot that can't be reached fails the whole send. This runs before the slot is taken and
  // before anything is stored, so there is nothing to undo.
  if (encrypted.participants.empty()) return Fail("failed to encrypt message for bot {}", bot);
  return MakeNode("bot", {}, std::move(encrypted.participants));
}

}  // namespace ostrel::tamsel
