#pragma once

// Message secrets: the 32 random bytes that a poll, an event or any message that may get
// encrypted reactions or comments carries, and from which every later change of it derives its
// key. The secrets themselves live in the device's message-secret store.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tamsel/store/stores.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace WACommon {
class MessageKey;
}
namespace WAWebProtobufsE2E {
class Message;
class PollUpdateMessage;
class PollVoteMessage;
class ReactionMessage;
class EncReactionMessage;
class MessageSecretMessage;
}  // namespace WAWebProtobufsE2E

namespace ostrel::tamsel {

// The use cases of a derived key; the empty one is that of bot answers.
namespace msg_secret_type {
inline constexpr std::string_view kPollVote = "Poll Vote";
inline constexpr std::string_view kEncReaction = "Enc Reaction";
inline constexpr std::string_view kEncComment = "Enc Comment";
inline constexpr std::string_view kEventEdit = "Event Edit";
inline constexpr std::string_view kEventResponse = "Event Response";
inline constexpr std::string_view kReportToken = "Report Token";
inline constexpr std::string_view kBotMessage = "";
}  // namespace msg_secret_type

struct MsgSecretKey {
  ByteArray<32> key;
  // What the AES-GCM step authenticates besides the ciphertext; empty for most use cases.
  Bytes additional_data;
};

// The key of one change of a message, bound to the message's id and sender, the changing sender
// and the use case. JIDs enter without agent and device.
MsgSecretKey GenerateMsgSecretKey(std::string_view modification_type,
                                  const JID& modification_sender, std::string_view orig_msg_id,
                                  const JID& orig_msg_sender, ByteView orig_msg_secret);

// The key of the answers to a message sent to a bot.
ByteArray<32> ApplyBotMessageHKDF(ByteView message_secret);

// An encrypted change as its IV and ciphertext, borrowed from the record that carries it.
struct EncryptedSecret {
  ByteView iv;
  ByteView payload;

  // Any of the records with encIV and encPayload fields.
  template <typename Record>
  static EncryptedSecret Of(const Record& record) {
    return {record.enciv(), record.encpayload()};
  }
};

// Who wrote the message that `key` names, as seen by the sender of the change in `info`.
Result<JID> GetOrigSenderFromKey(const MessageInfo& info, const WACommon::MessageKey* key);

// The key that names the message of `info`.
WACommon::MessageKey GetKeyFromInfo(const MessageInfo& info);

// The SHA-256 of each option name, in order: how a vote names options.
std::vector<ByteArray<32>> HashPollOptions(const std::vector<std::string>& option_names);

// A poll with a fresh message secret. A selectable count below 0 or above the number of options
// becomes 0 (any number of options). The secret is stored when the poll is sent.
WAWebProtobufsE2E::Message BuildPollCreation(const std::string& name,
                                             const std::vector<std::string>& option_names,
                                             int selectable_option_count);

// Encrypts and decrypts changes of messages with the secrets in `store`. Thread-safe; keeps no
// state beyond what it is given.
class MessageSecrets {
 public:
  // `own` gives the own addresses at the time of each call. `store` and `clock` must outlive this.
  MessageSecrets(MsgSecretStore& store, std::function<OwnAddresses()> own,
                 const Clock& clock = SystemClock());

  // Decrypts the change that `info` describes of the message that `orig_key` names.
  Result<Bytes> DecryptMsgSecret(const Context& ctx, const MessageInfo& info,
                                 std::string_view use_case, EncryptedSecret encrypted,
                                 const WACommon::MessageKey* orig_key) const;

  struct Sealed {
    Bytes ciphertext;
    ByteArray<12> iv;
  };
  // Encrypts a change by `own_id` of the message `orig_msg_id` of `orig_sender` in `chat`.
  Result<Sealed> EncryptMsgSecret(const Context& ctx, const JID& own_id, const JID& chat,
                                  const JID& orig_sender, std::string_view orig_msg_id,
                                  std::string_view use_case, ByteView plaintext) const;

  // Decrypts a bot's answer to the message `message_id` that carried `message_secret`.
  static Result<Bytes> DecryptBotMessage(ByteView message_secret, EncryptedSecret encrypted,
                                         std::string_view message_id, const JID& target_sender_jid,
                                         const MessageInfo& info);
  static Result<Bytes> DecryptBotMessage(ByteView message_secret,
                                         const WAWebProtobufsE2E::MessageSecretMessage& ms_msg,
                                         std::string_view message_id, const JID& target_sender_jid,
                                         const MessageInfo& info);

  // The typed changes of a received message.
  Result<WAWebProtobufsE2E::ReactionMessage> DecryptReaction(
      const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& message) const;
  Result<WAWebProtobufsE2E::Message> DecryptComment(
      const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& message) const;
  Result<WAWebProtobufsE2E::PollVoteMessage> DecryptPollVote(
      const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& message) const;
  // Only event edits are understood.
  Result<WAWebProtobufsE2E::Message> DecryptSecretEncryptedMessage(
      const Context& ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& message) const;

  // A vote for the options of that name. On failure the message holds no vote and the error is
  // returned beside it.
  std::pair<WAWebProtobufsE2E::Message, Result<void>> BuildPollVote(
      const Context& ctx, const MessageInfo& poll_info,
      const std::vector<std::string>& option_names) const;
  Result<WAWebProtobufsE2E::PollUpdateMessage> EncryptPollVote(
      const Context& ctx, const MessageInfo& poll_info,
      const WAWebProtobufsE2E::PollVoteMessage& vote) const;
  // As the own LID, which must be known.
  Result<WAWebProtobufsE2E::Message> EncryptComment(
      const Context& ctx, const MessageInfo& root_info,
      const WAWebProtobufsE2E::Message& comment) const;
  // As the own LID. The reaction's key names the target and is not encrypted: it is taken out of
  // the caller's record, which is left without one, into the result.
  Result<WAWebProtobufsE2E::EncReactionMessage> EncryptReaction(
      const Context& ctx, const MessageInfo& root_info,
      WAWebProtobufsE2E::ReactionMessage& reaction) const;

 private:
  Result<MessageSecret> FindSecret(const Context& ctx, const JID& chat, const JID& sender,
                                   std::string_view id) const;

  MsgSecretStore& store_;
  const std::function<OwnAddresses()> own_;
  const Clock& clock_;
};

}  // namespace ostrel::tamsel
