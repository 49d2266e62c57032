/*
 * Derives per-change keys from the secret of an original message and uses them with AES-GCM to
 * seal and open votes, reactions, comments, event edits and bot answers. Except for bot answers, a
 * change passes through the same path both ways: find the original author, fetch that message's
 * secret from the store, derive a key with GenerateMsgSecretKey, then encrypt or decrypt. The
 * typed methods wrap this path with protobuf encoding and the choice of use case. Sender and
 * receiver must feed identical ids, addresses and use case into the derivation, or decryption
 * fails.
 */
#include "tamsel/messaging/message_secrets.h"

#include <optional>

#include "base/digest.h"
#include "base/random.h"
#include "tamsel/connection/errors.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/proto/codec.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

// For a chat this tells a direct conversation from a group or other kind; for a participant it
// tells whether the address can be an author.
bool IsUserOrLid(const JID& jid) { return jid.server == kUserServer || jid.server == kLidServer; }

// The IV length is checked before decrypting, so a missing or cut IV becomes an error and never
// reaches the cipher. Both that error and a failed decryption get the same prefix.
Result<Bytes> Open(const MsgSecretKey& key, EncryptedSecret encrypted) {
  Result<Bytes> plaintext =
      encrypted.iv.size() == 12
          ? gcmutil::Decrypt(key.key, encrypted.iv, encrypted.payload, key.additional_data)
          : Fail("IV of {} bytes instead of 12", encrypted.iv.size());
  TRY_PREFIX(plaintext, "failed to decrypt secret message");
  return plaintext;
}

// Decrypts a change and decodes its plaintext as `Record`, with the error texts of its kind.
template <typename Record>
Result<Record> DecryptAs(const MessageSecrets& secrets, const Context& ctx, const MessageInfo& info,
                         std::string_view use_case, EncryptedSecret encrypted,
                         const WACommon::MessageKey& key, std::string_view what) {
  // Decryption and decoding fail with different texts, so a wrong key or missing secret can be
  // told apart from a plaintext that is not a valid record.
  TRY_ASSIGN_PREFIX(const Bytes plaintext,
                    secrets.DecryptMsgSecret(ctx, info, use_case, encrypted, &key),
                    "failed to decrypt {}", what);
  TRY_ASSIGN_PREFIX(Record record, Decode<Record>(plaintext), "failed to decode {} protobuf", what);
  return record;
}

}  // namespace

// Deterministic: the same inputs give the same key, which is how a receiver arrives at the
// sender's key without it being sent. The result serves both directions.
MsgSecretKey GenerateMsgSecretKey(std::string_view modification_type,
                                  const JID& modification_sender, std::string_view orig_msg_id,
                                  const JID& orig_msg_sender, ByteView orig_msg_secret) {
  const std::string orig_sender = orig_msg_sender.ToNonAD().String();
  const std::string mod_sender = modification_sender.ToNonAD().String();
  // The parts are joined with no separator and in this order. Changing the order, the text form of
  // a JID or the use case string yields another key, and changes from other clients no longer
  // decrypt.
  const Bytes info = Concat({orig_msg_id, orig_sender, mod_sender, modification_type});
  MsgSecretKey derived;
  const Bytes key = HkdfSha256(orig_msg_secret, {}, info, 32);
  std::ranges::copy(key, derived.key.begin());
  // These use cases also authenticate the message id and the changing sender. For the others
  // additional_data stays empty, and both sides must agree on that too, since GCM rejects a
  // mismatch.
  if (modification_type == msg_secret_type::kPollVote ||
      modification_type == msg_secret_type::kEventResponse ||
      modification_type == msg_secret_type::kBotMessage) {
    // The explicit length 1 keeps the zero byte; a view built from the literal alone would be
    // empty. For id "A1" and sender "5@x" the result is 6 bytes: 2 for the id, 1 zero, 3 for the
    // sender.
    derived.additional_data = Concat({orig_msg_id, std::string_view("\0", 1), mod_sender});
  }
  return derived;
}

// The result has the size of a message secret, so DecryptBotMessage can pass it to
// GenerateMsgSecretKey in place of one.
ByteArray<32> ApplyBotMessageHKDF(ByteView message_secret) {
  ByteArray<32> key;
  std::ranges::copy(HkdfSha256(message_secret, {}, "Bot Message", 32), key.begin());
  return key;
}

// A null key is treated like an empty one: it is not from me, so the author is then parsed from an
// empty address field.
Result<JID> GetOrigSenderFromKey(const MessageInfo& info, const WACommon::MessageKey* key) {
  const WACommon::MessageKey empty;
  const WACommon::MessageKey& k = key ? *key : empty;
  // The key was written by the sender of the change, so "from me" means that sender and not the
  // account running this code. Someone editing their own event sets it, and the author is then the
  // sender in `info`.
  if (k.fromme()) return info.source.sender;
  // In a direct chat there are two sides. If the changing sender did not write the message, the
  // other side did, and that is the remote JID from the sender's view.
  if (IsUserOrLid(info.source.chat)) {
    auto parsed = ParseJID(k.remotejid());
    TRY_PREFIX(parsed, "failed to parse JID {:?} of original message sender", k.remotejid());
    return parsed;
  }
  // Elsewhere the remote JID names the chat, so the author comes from the participant field. It
  // must be on the user or LID server.
  auto parsed = ParseJID(k.participant());
  JID sender = parsed.value_or(JID{});
  Result<void> checked;
  if (!IsUserOrLid(sender)) {
    checked = Fail("unexpected server");
  } else if (!parsed) {
    checked = Fail(parsed.error());
  }
  TRY_PREFIX(checked, "failed to parse JID {:?} of original message sender", k.participant());
  return sender;
}

WACommon::MessageKey GetKeyFromInfo(const MessageInfo& info) {
  WACommon::MessageKey key;
  key.set_remotejid(info.source.chat.String());
  key.set_fromme(info.source.is_from_me);
  key.set_id(info.id);
  // In a direct chat the remote JID and the from-me flag already identify the author, so the
  // participant is left unset.
  if (info.source.is_group) key.set_participant(info.source.sender.String());
  return key;
}

// Names are hashed byte for byte, so a difference in case or spacing gives another hash.
// Duplicates are kept, and result i belongs to name i.
std::vector<ByteArray<32>> HashPollOptions(const std::vector<std::string>& option_names) {
  std::vector<ByteArray<32>> hashes;
  hashes.reserve(option_names.size());
  for (const std::string& name : option_names) hashes.push_back(Sha256(name));
  return hashes;
}

Message BuildPollCreation(const std::string& name, const std::vector<std::string>& option_names,
                          int selectable_option_count) {
  // With three options, 3 is kept, while 4 and -1 both become 0.
  if (selectable_option_count < 0 ||
      static_cast<std::size_t>(selectable_option_count) > option_names.size()) {
    selectable_option_count = 0;
  }
  Message message;
  auto& poll = *message.mutable_pollcreationmessage();
  poll.set_name(name);
  for (const std::string& option : option_names) poll.add_options()->set_optionname(option);
  poll.set_selectableoptionscount(static_cast<std::uint32_t>(selectable_option_count));
  // The secret travels in the context info of the poll itself. Votes can only be opened by those
  // who hold it, and each poll gets its own.
  message.mutable_messagecontextinfo()->set_messagesecret(ToString(RandomArray<32>()));
  return message;
}

MessageSecrets::MessageSecrets(MsgSecretStore& store, std::function<OwnAddresses()> own,
                               const Clock& clock)
    : store_(store), own_(std::move(own)), clock_(clock) {}

// Besides the secret, the result carries the sender that the store returned, which callers use for
// key derivation.
Result<MessageSecret> MessageSecrets::FindSecret(const Context& ctx, const JID& chat,
                                                 const JID& sender, std::string_view id) const {
  TRY_ASSIGN_PREFIX(MessageSecret found,
                    store_.GetMessageSecret(ctx, chat, sender, std::string(id)),
                    "failed to get original message secret key");
  // An absent and an empty secret are the same error, so callers may dereference `secret` without
  // a check of their own.
  if (!found.secret || found.secret->empty()) return Fail(kErrOriginalMessageSecretNotFound);
  return found;
}

Result<Bytes> MessageSecrets::DecryptMsgSecret(const Context& ctx, const MessageInfo& info,
                                               std::string_view use_case, EncryptedSecret encrypted,
                                               const WACommon::MessageKey* orig_key) const {
  TRY_ASSIGN(const JID orig_sender, GetOrigSenderFromKey(info, orig_key));
  const std::string orig_id = orig_key ? orig_key->id() : std::string();
  TRY_ASSIGN(const MessageSecret secret, FindSecret(ctx, info.source.chat, orig_sender, orig_id));
  // The original sender in the key is the one returned with the secret, not the address used for
  // the lookup. EncryptMsgSecret does the same, and the two must stay alike.
  return Open(
      GenerateMsgSecretKey(use_case, info.source.sender, orig_id, secret.sender, *secret.secret),
      encrypted);
}

Result<MessageSecrets::Sealed> MessageSecrets::EncryptMsgSecret(
    const Context& ctx, const JID& own_id, const JID& chat, const JID& orig_sender,
    std::string_view orig_msg_id, std::string_view use_case, ByteView plaintext) const {
  // Checked before the store is asked, since without an own address no receiver could derive the
  // same key.
  if (own_id.IsEmpty()) return Fail(kErrNotLoggedIn);
  TRY_ASSIGN(const MessageSecret secret, FindSecret(ctx, chat, orig_sender, orig_msg_id));
  const MsgSecretKey key =
      GenerateMsgSecretKey(use_case, own_id, orig_msg_id, secret.sender, *secret.secret);
  // A second vote by the same sender on the same poll derives the same key, and GCM must not reuse
  // an IV under one key. Hence a fresh random IV for each call, returned with the ciphertext
  // because the receiver needs it.
  Sealed sealed{.iv = RandomArray<12>()};
  TRY_ASSIGN_PREFIX(sealed.ciphertext,
                    gcmutil::Encrypt(key.key, sealed.iv, plaintext, key.additional_data),
                    "failed to encrypt secret message");
  return sealed;
}

// Needs no store, as the caller supplies the secret. The key is derived in two steps: the message
// secret gives a bot key, and that gives the key for this answer, bound to the bot as changing
// sender and to `target_sender_jid` as original sender.
Result<Bytes> MessageSecrets::DecryptBotMessage(ByteView message_secret, EncryptedSecret encrypted,
                                                std::string_view message_id,
                                                const JID& target_sender_jid,
                                                const MessageInfo& info) {
  const ByteArray<32> bot_key = ApplyBotMessageHKDF(message_secret);
  return Open(GenerateMsgSecretKey(msg_secret_type::kBotMessage, info.source.sender, message_id,
                                   target_sender_jid, bot_key),
              encrypted);
}

Result<Bytes> MessageSecrets::DecryptBotMessage(
    ByteView message_secret, const WAWebProtobufsE2E::MessageSecretMessage& ms_msg,
    std::string_view message_id, const JID& target_sender_jid, const MessageInfo& info) {
  return DecryptBotMessage(message_secret, EncryptedSecret::Of(ms_msg), message_id,
                           target_sender_jid, info);
}

// The target is not put into the returned reaction. For one sealed by EncryptReaction the key
// inside is absent, so callers read the target from the encrypted record.
Result<WAWebProtobufsE2E::ReactionMessage> MessageSecrets::DecryptReaction(
    const Context& ctx, const MessageInfo& info, const Message& message) const {
  if (!message.has_encreactionmessage()) return Fail(kErrNotEncryptedReactionMessage);
  const auto& encrypted = message.encreactionmessage();
  return DecryptAs<WAWebProtobufsE2E::ReactionMessage>(
      *this, ctx, info, msg_secret_type::kEncReaction, EncryptedSecret::Of(encrypted),
      encrypted.targetmessagekey(), "reaction");
}

// The plaintext of a comment is a whole Message, so the result can be handled like an ordinary
// received one.
Result<Message> MessageSecrets::DecryptComment(const Context& ctx, const MessageInfo& info,
                                               const Message& message) const {
  if (!message.has_enccommentmessage()) return Fail(kErrNotEncryptedCommentMessage);
  const auto& encrypted = message.enccommentmessage();
  return DecryptAs<Message>(*this, ctx, info, msg_secret_type::kEncComment,
                            EncryptedSecret::Of(encrypted), encrypted.targetmessagekey(),
                            "comment");
}

// The vote names options by hash only. To learn the names, compare them with HashPollOptions of
// the poll's own options.
Result<WAWebProtobufsE2E::PollVoteMessage> MessageSecrets::DecryptPollVote(
    const Context& ctx, const MessageInfo& info, const Message& message) const {
  if (!message.has_pollupdatemessage()) return Fail(kErrNotPollUpdateMessage);
  const auto& update = message.pollupdatemessage();
  return DecryptAs<WAWebProtobufsE2E::PollVoteMessage>(
      *this, ctx, info, msg_secret_type::kPollVote, EncryptedSecret::Of(update.vote()),
      update.pollcreationmessagekey(), "poll vote");
}

Result<Message> MessageSecrets::DecryptSecretEncryptedMessage(const Context& ctx,
                                                              const MessageInfo& info,
                                                              const Message& message) const {
  if (!message.has_secretencryptedmessage()) return Fail(kErrNotSecretEncryptedMessage);
  const auto& encrypted = message.secretencryptedmessage();
  // The type is checked before any lookup, because the use case passed below is fixed to event
  // edits and would give a wrong key for another type.
  if (encrypted.secretenctype() != WAWebProtobufsE2E::SecretEncryptedMessage::EVENT_EDIT) {
    return Fail("unsupported secret enc type: {}",
                EnumName(*WAWebProtobufsE2E::SecretEncryptedMessage::SecretEncType_descriptor(),
                         encrypted.secretenctype()));
  }
  TRY_ASSIGN(Message decrypted, DecryptAs<Message>(*this, ctx, info, msg_secret_type::kEventEdit,
                                                   EncryptedSecret::Of(encrypted),
                                                   encrypted.targetmessagekey(), "message"));
  // Context info inside the ciphertext wins; the outer one only fills the gap when there is none.
  if (!decrypted.has_messagecontextinfo() && message.has_messagecontextinfo()) {
    *decrypted.mutable_messagecontextinfo() = message.messagecontextinfo();
  }
  return decrypted;
}

// Votes as the own id, whereas comments and reactions use the own LID. The receiver derives the
// key from the sender it sees, so the address here has to match the one the vote is sent under.
Result<WAWebProtobufsE2E::PollUpdateMessage> MessageSecrets::EncryptPollVote(
    const Context& ctx, const MessageInfo& poll_info,
    const WAWebProtobufsE2E::PollVoteMessage& vote) const {
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(vote),
                    "failed to marshal poll vote protobuf");
  TRY_ASSIGN_PREFIX(
      const Sealed sealed,
      EncryptMsgSecret(ctx, own_().id.ToNonAD(), poll_info.source.chat, poll_info.source.sender,
                       poll_info.id, msg_secret_type::kPollVote, plaintext),
      "failed to encrypt poll vote");
  WAWebProtobufsE2E::PollUpdateMessage update;
  *update.mutable_pollcreationmessagekey() = GetKeyFromInfo(poll_info);
  update.mutable_vote()->set_encpayload(ToString(sealed.ciphertext));
  update.mutable_vote()->set_enciv(ToString(sealed.iv));
  // The time is in milliseconds and lies outside the encrypted vote.
  update.set_sendertimestampms(clock_.Now().UnixMillis());
  return update;
}

// Names are not compared with the poll: an unknown one is hashed like any other. An empty list
// gives a valid vote that selects nothing.
std::pair<Message, Result<void>> MessageSecrets::BuildPollVote(
    const Context& ctx, const MessageInfo& poll_info,
    const std::vector<std::string>& option_names) const {
  WAWebProtobufsE2E::PollVoteMessage vote;
  for (const ByteArray<32>& hash : HashPollOptions(option_names)) {
    vote.add_selectedoptions(ToString(hash));
  }
  Message message;
  auto update = EncryptPollVote(ctx, poll_info, vote);
  if (!update) return {std::move(message), Fail(update.error())};
  *message.mutable_pollupdatemessage() = *std::move(update);
  return {std::move(message), Result<void>()};
}

Result<Message> MessageSecrets::EncryptComment(const Context& ctx, const MessageInfo& root_info,
                                               const Message& comment) const {
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(comment),
                    "failed to marshal comment protobuf");
  TRY_ASSIGN_PREFIX(
      const Sealed sealed,
      EncryptMsgSecret(ctx, own_().lid.ToNonAD(), root_info.source.chat, root_info.source.sender,
                       root_info.id, msg_secret_type::kEncComment, plaintext),
      "failed to encrypt comment");
  Message message;
  auto& encrypted = *message.mutable_enccommentmessage();
  // Built by hand because GetKeyFromInfo differs: here the participant is set in direct chats too
  // and is written without agent and device.
  auto& key = *encrypted.mutable_targetmessagekey();
  key.set_remotejid(root_info.source.chat.String());
  key.set_participant(root_info.source.sender.ToNonAD().String());
  key.set_fromme(root_info.source.is_from_me);
  key.set_id(root_info.id);
  encrypted.set_encpayload(ToString(sealed.ciphertext));
  encrypted.set_enciv(ToString(sealed.iv));
  return message;
}

// `root_info` selects the secret and the key, while the reaction's own key becomes the visible
// target. Both must name the same message, since the receiver starts from the target; this is not
// checked.
Result<WAWebProtobufsE2E::EncReactionMessage> MessageSecrets::EncryptReaction(
    const Context& ctx, const MessageInfo& root_info,
    WAWebProtobufsE2E::ReactionMessage& reaction) const {
  std::optional<WACommon::MessageKey> key;
  if (reaction.has_key()) key = std::move(*reaction.mutable_key());
  // Moving the key out leaves the field marked as present, so it has to be cleared before
  // encoding. This happens first, so the caller's record has lost its key even if a later step
  // fails.
  reaction.clear_key();
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(reaction),
                    "failed to marshal reaction protobuf");
  TRY_ASSIGN_PREFIX(
      const Sealed sealed,
      EncryptMsgSecret(ctx, own_().lid.ToNonAD(), root_info.source.chat, root_info.source.sender,
                       root_info.id, msg_secret_type::kEncReaction, plaintext),
      "failed to encrypt reaction");
  WAWebProtobufsE2E::EncReactionMessage encrypted;
  // A reaction that came without a key gives a result that names no target.
  if (key) *encrypted.mutable_targetmessagekey() = *std::move(key);
  encrypted.set_encpayload(ToString(sealed.ciphertext));
  encrypted.set_enciv(ToString(sealed.iv));
  return encrypted;
}

}  // namespace ostrel::tamsel
