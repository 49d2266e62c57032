/*
 * Turns an incoming node into a MessageInfo without keeping state between calls. ParseMessageInfo
 * lets ParseMessageSource settle chat, sender and direction and stops if that fails; then it reads
 * the message's own attributes, and last the children, whose failures are logged instead of
 * returned. An AttrUtility collects the errors of the attributes read through it, so a function
 * reads what it wants and asks for Error() once at the end. That is why the output structs are
 * filled as far as possible even when a call fails.
 */
#include "tamsel/messaging/message_node.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace ostrel::tamsel {
namespace {

// The plain server of a hosted address, so that a hosted device reads as its user.
JID WithoutHosting(JID jid) {
  if (jid.server == kHostedServer) jid.server = std::string(kUserServer);
  if (jid.server == kHostedLidServer) jid.server = std::string(kLidServer);
  return jid;
}

bool IsLid(const JID& jid) { return jid.server == kLidServer || jid.server == kHostedLidServer; }

// The recipients that an own broadcast-list message lists, under both addresses each. Errors of
// these elements are not the message's.
std::vector<BroadcastRecipient> ReadBroadcastRecipients(const Node& participants) {
  std::vector<BroadcastRecipient> recipients;
  for (const Node& child : participants.GetChildren()) {
    if (child.tag != "to") continue;
    // Each element gets a reader of its own whose Error() is not asked for. A "to" without a jid
    // therefore still adds a pair, an empty one, through the else branch.
    AttrUtility attrs(child.attrs);
    const JID jid = attrs.Jid("jid");
    if (jid.server == kLidServer) {
      recipients.push_back({.lid = jid, .pn = attrs.OptionalJIDOrEmpty("peer_recipient_pn")});
    } else {
      recipients.push_back({.lid = attrs.OptionalJIDOrEmpty("peer_recipient_lid"), .pn = jid});
    }
  }
  return recipients;
}

}  // namespace

// Empty both without decoded details and when the details name nobody, so callers test the name
// and not just the pointer.
std::string VerifiedName::Name() const { return details ? details->verifiedname() : ""; }

Result<std::optional<VerifiedName>> ParseVerifiedNameContent(const Node& verified_name) {
  const Bytes* raw = std::get_if<Bytes>(&verified_name.content);
  if (raw == nullptr) return std::nullopt;
  auto certificate = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (!certificate->ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return Fail("failed to decode verified name certificate");
  }
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  // The certificate holds its details as serialized bytes, hence the second decoding. If either
  // one fails there is no verified name at all, never one with only half its parts.
  if (!details->ParseFromString(certificate->details())) {
    return Fail("failed to decode verified name certificate details");
  }
  return VerifiedName{.certificate = std::move(certificate), .details = std::move(details)};
}

Result<void> ParseMessageSource(const Node& node, bool require_participant, const OwnAddresses& own,
                                MessageSource& source) {
  // Cleared before the first check, so a struct used for several nodes carries nothing over, even
  // when the login check fails.
  source = {};
  if (own.id.IsEmpty()) return Fail(kErrNotLoggedIn);
  AttrUtility attrs(node.attrs);
  // The bot branch reads its chat from another element, whose errors are then the ones that count.
  std::optional<AttrUtility> meta_attrs;
  JID from = attrs.Jid("from");
  source.addressing_mode = attrs.OptionalString("addressing_mode");

  if (from.server == kGroupServer || from.server == kBroadcastServer) {
    source.is_group = true;
    source.chat = from;
    source.sender =
        require_participant ? attrs.Jid("participant") : attrs.OptionalJIDOrEmpty("participant");
    // The alternate is the address of the other kind: with addressing_mode "lid" the number is
    // read from participant_pn, otherwise the LID from participant_lid.
    source.sender_alt = attrs.OptionalJIDOrEmpty(
        source.addressing_mode == "lid" ? "participant_pn" : "participant_lid");
    source.is_from_me = IsOwnUser(source.sender, own);
    if (from.server == kBroadcastServer) {
      source.broadcast_list_owner = attrs.OptionalJIDOrEmpty("recipient");
      // is_from_me must be worked out by now: the recipient list is read only when the participant
      // is the own account.
      if (const auto [participants, found] = node.GetOptionalChildByTag({"participants"});
          found && source.is_from_me) {
        source.broadcast_recipients = ReadBroadcastRecipients(*participants);
      }
    }
  } else if (from.server == kNewsletterServer) {
    source.chat = from;
    source.sender = from;
  } else if (IsOwnUser(from, own)) {
    from = WithoutHosting(std::move(from));
    source.is_from_me = true;
    source.sender = from;
    const std::optional<JID> recipient = attrs.OptionalJID("recipient");
    // With a recipient the chat is the other party: from 999:5@lid to 333@lid gives chat 333@lid.
    // Without one the chat is the own address, stripped of its device.
    source.chat = recipient ? *recipient : from.ToNonAD();
    // This alternate belongs to the chat and not to the sender, so the chat's kind decides which
    // attribute is read.
    source.recipient_alt =
        attrs.OptionalJIDOrEmpty(IsLid(source.chat) ? "peer_recipient_pn" : "peer_recipient_lid");
  } else if (IsBot(from)) {
    source.sender = from;
    const auto [meta, found] = node.GetOptionalChildByTag({"meta"});
    // Without a "meta" child the target is looked for on the node itself; without a target the
    // chat is the bot's own.
    meta_attrs.emplace(found ? meta->attrs : node.attrs);
    const JID target = meta_attrs->OptionalJIDOrEmpty("target_chat_jid");
    source.chat = target.IsEmpty() ? from : target.ToNonAD();
  } else {
    from = WithoutHosting(std::move(from));
    source.chat = from.ToNonAD();
    source.sender = from;
    source.sender_alt =
        attrs.OptionalJIDOrEmpty(from.server == kLidServer ? "sender_pn" : "sender_lid");
  }

  // The alternate names the same device under another address. One given without a device takes
  // the sender's: 222:3 with sender_lid 888@lid yields 888:3@lid. A device that is already there
  // is kept.
  if (!source.sender_alt.IsEmpty() && source.sender_alt.device == 0) {
    source.sender_alt.device = source.sender.device;
  }
  return meta_attrs ? meta_attrs->Error() : attrs.Error();
}

Result<MessageInfo> ParseMessageInfo(const Node& node, const OwnAddresses& own, const Logger& log) {
  MessageInfo info;
  TRY(ParseMessageSource(node, true, own, info.source));

  AttrUtility attrs(node.attrs);
  info.id = attrs.String("id");
  info.server_id = attrs.OptionalInt64("server_id");
  info.timestamp = attrs.UnixTime("t");
  info.push_name = attrs.OptionalString("notify");
  info.category = attrs.OptionalString("category");
  info.type = attrs.OptionalString("type");
  info.edit = attrs.OptionalString("edit");
  // Checked before the children are read, so that the warnings below have an id to name.
  TRY(attrs.Error());

  for (const Node& child : node.GetChildren()) {
    if (child.tag == "bot") {
      if (auto parsed = ParseMsgBotInfo(child, info.msg_bot_info); !parsed) {
        log.Warnf("Failed to parse <bot> node in {}: {}", info.id, parsed.error());
      }
    } else if (child.tag == "meta") {
      if (auto parsed = ParseMsgMetaInfo(child, info.msg_meta_info); !parsed) {
        log.Warnf("Failed to parse <meta> node in {}: {}", info.id, parsed.error());
      }
    } else if (child.tag == "trace" || child.tag == "franking") {
      // Passed over here so that they do not reach the "mediatype" lookup of the last branch.
      continue;
    } else if (child.tag == "multicast") {
      info.multicast = true;
    } else if (child.tag == "verified_name") {
      auto parsed = ParseVerifiedNameContent(child);
      if (!parsed) {
        log.Warnf("Failed to parse verified_name node in {}: {}", info.id, parsed.error());
      } else {
        // Success may still hold no name, when the content was not bytes.
        info.verified_name = *std::move(parsed);
      }
    } else if (auto [media_type, found] = AttrUtility(child.attrs).GetString("mediatype", false);
               found) {
      info.media_type = std::move(media_type);
    }
  }
  return info;
}

Result<void> ParseMsgBotInfo(const Node& node, MsgBotInfo& info) {
  const auto [inner, found] = node.GetOptionalChildByTag({"bot"});
  AttrUtility attrs((found ? *inner : node).attrs);
  info.edit_type = attrs.String("edit");
  // These two edits must name their target and time, and a missing one fails the parse. An edit
  // such as "first" parses without them.
  if (info.edit_type == "inner" || info.edit_type == "last") {
    info.edit_target_id = attrs.String("edit_target_id");
    info.edit_sender_timestamp_ms = attrs.UnixMilli("sender_timestamp_ms");
  }
  return attrs.Error();
}

Result<void> ParseMsgMetaInfo(const Node& node, MsgMetaInfo& info) {
  const auto [inner, found] = node.GetOptionalChildByTag({"meta"});
  AttrUtility attrs((found ? *inner : node).attrs);
  info.target_id = attrs.OptionalString("target_id");
  info.target_sender = attrs.OptionalJIDOrEmpty("target_sender_jid");
  info.target_chat = attrs.OptionalJIDOrEmpty("target_chat_jid");
  // Assigned only when present, so that an absent attribute stays distinct from an explicit
  // "false".
  if (const auto [value, present] = attrs.GetBool("deprecated_lid_session", false); present) {
    info.deprecated_lid_session = value;
  }
  info.thread_message_id = attrs.OptionalString("thread_msg_id");
  info.thread_message_sender_jid = attrs.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return attrs.Error();
}

}  // namespace ostrel::tamsel
