#pragma once

// The one way an end-to-end message leaves the client: it checks the request, fixes the
// identifier, remembers the message for retries, stores its secret, encrypts it for every device
// of the recipient and of the account, writes the node, and waits for the server's
// acknowledgement, sending the same bytes once more when the connection drops meanwhile.
//
// Sends are serialised: one is in flight at a time, from remembering the message to its
// acknowledgement. Look-ups of devices and LIDs run before that lock.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/message_kind.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/messaging/send_options.h"
#include "tamsel/messaging/trusted_contact_tokens.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel {

// What a send needs of the connection: the client's waiters and its node writer. Answers reach
// a waiter from the client's node handling, not from the sending thread.
struct MessageTransport {
  // Registers a waiter for the answer (the "ack") to `id`, before the node goes out.
  std::function<std::shared_ptr<OneShot<Node>>(const std::string& id)> wait_response;
  std::function<void(const std::string& id)> cancel_response;
  // Writes the node and returns its encoded bytes, which a resend uses unchanged.
  std::function<Result<Bytes>(const Context& ctx, const Node& node)> send_node_and_get_data;
  // After a drop: waits for the connection, sends `bytes` again and waits for the answer, up to
  // `timeout` (negative: until `ctx` ends).
  std::function<Result<Node>(const Context& ctx, const std::string& id, const Bytes& bytes,
                             const Node& ending, Duration timeout)>
      resend;
  // Stopped once the service has stopped answering the connection, until it answers again (see
  // Client::Silenced); none: never.
  std::function<std::stop_token()> silenced;
};

// The devices of users, as the account layer resolves and caches them.
struct DeviceDirectory {
  std::function<Result<std::vector<JID>>(const Context& ctx, const std::vector<JID>& users)>
      get_user_devices;
  // Drops the cached devices of a user whose list the server says is stale.
  std::function<void(const JID& user)> forget_user;
  // Asks the service about a phone-number user and returns the LID it names (empty when none),
  // keeping the mapping; for a LID-addressed send to a number whose LID is not stored.
  std::function<Result<JID>(const Context& ctx, const JID& user)> query_lid;
};

// What group sends need of the account layer: the members and addressing of a group.
struct GroupDirectory {
  struct SendData {
    std::string addressing_mode;
    bool community_announcement_group = false;
    std::vector<JID> members;
  };
  std::function<Result<std::shared_ptr<const SendData>>(const Context& ctx, const JID& group)>
      get_cached_group_data;
  // Drops the cached data of a group whose device list the server says is stale.
  std::function<void(const JID& group)> forget_group;
  // The recipients of a status update (GetStatusBroadcastRecipients).
  std::function<Result<std::vector<JID>>(const Context& ctx)> status_recipients;
};

class MessageSender {
 public:
  struct Settings {
    bool send_reporting_tokens = false;
    // Asked at each send: Messenger accounts number their messages otherwise and send no device
    // identity.
    std::function<bool()> messenger_mode = [] { return false; };
  };

  // Everything given must outlive the sender; `tokens` may be null.
  // `locks` is the encryptor's, shared with decryption.
  MessageSender(Device& device, MessageTransport transport, DeviceDirectory directory,
                GroupDirectory groups, RecentMessages& recent, DeviceEncryptor& encryptor,
                SessionLocks& locks, TrustedContactTokens* tokens, Logger log, Settings settings);

  // Sends `message` to a person, a bot or, with `extra.peer`, the account's own devices. May add
  // a message secret to `message`. The response is filled as far as the send got, also with an
  // error. A send whose node is not written yet when the service falls silent, or that is asked
  // while it is, fails at once with kErrNotConnected and writes nothing.
  std::pair<SendResponse, Result<void>> SendMessage(const Context& ctx, const JID& to,
                                                    WAWebProtobufsE2E::Message& message,
                                                    const SendRequestExtra& extra = {});

  // A protocol message to the account's own devices.
  std::pair<SendResponse, Result<void>> SendPeerMessage(const Context& ctx,
                                                        WAWebProtobufsE2E::Message& message);

  // The steps that every kind of send shares, for the message-application path.
  //
  // One send at a time; a waiting send gives up when its context ends.
  Result<void> AcquireSendSlot(const Context& ctx);
  void ReleaseSendSlot();
  // Waits for the acknowledgement of `id`, resending once after a drop.
  Result<Node> AwaitAck(const Context& ctx, const std::string& id, const Bytes& bytes,
                        const std::shared_ptr<OneShot<Node>>& waiter, Duration timeout,
                        MessageDebugTimings& timings);
  // Reads the acknowledgement into `response`: the server's id and time, an error code as a
  // failure, and a participant hash other than `phash` as stale cached devices of `recipient`.
  Result<void> ReadAck(const Node& ack, const std::string& phash, const JID& recipient,
                       SendResponse& response);
  const MessageTransport& transport() const { return transport_; }
  const DeviceDirectory& directory() const { return directory_; }
  const GroupDirectory& groups() const { return groups_; }
  SessionLocks& locks() const { return locks_; }
  // A new identifier of this account's messages, as the account's mode numbers them.
  MessageID NewMessageID(const JID& own) const {
    return GenerateClientMessageID(own, settings_.messenger_mode());
  }

 private:
  friend class DangerousInternalClient;

  struct Sent {
    std::string phash;
    Bytes bytes;
  };

  using NodeExtras = MessageNodeExtras;

  struct Prepared {
    Node node;
    std::vector<JID> devices;
    // Devices outside the account that got an "enc", and all devices that did.
    std::size_t recipients_reached = 0;
    std::size_t node_targets = 0;
  };
  // The message node with one "enc" per device of `participants` that could be encrypted for.
  Result<Prepared> PrepareMessageNode(const Context& ctx, const JID& to, const std::string& id,
                                      const WAWebProtobufsE2E::Message& message,
                                      const std::vector<JID>& participants, ByteView plaintext,
                                      std::optional<ByteView> device_sent,
                                      const std::string& addressing_mode, const NodeExtras& extras,
                                      MessageDebugTimings& timings);
  void AppendReportingToken(Node& node, ByteView plaintext,
                            const WAWebProtobufsE2E::Message& message, const JID& own,
                            const JID& to, const std::string& id) const;
  Result<Bytes> WriteNode(const Context& ctx, const Node& node, MessageDebugTimings& timings);

  Result<Sent> SendGroup(const Context& ctx, const JID& own, const JID& to,
                         const std::vector<JID>& members, const std::string& id,
                         const WAWebProtobufsE2E::Message& message,
                         const std::string& addressing_mode, const NodeExtras& extras,
                         MessageDebugTimings& timings);
  Result<Sent> SendDM(const Context& ctx, const JID& own, const JID& to, const std::string& id,
                      const WAWebProtobufsE2E::Message& message, const NodeExtras& extras,
                      MessageDebugTimings& timings);
  // Newsletter messages go out unencrypted; an edit carries only the new content and a delete
  // none.
  Result<Sent> SendNewsletter(const Context& ctx, const JID& to, const std::string& id,
                              const WAWebProtobufsE2E::Message& message,
                              const std::string& media_handle, MessageDebugTimings& timings);
  // The node that carries the copy of `message` for an inline bot.
  Result<Node> InlineBotNode(const Context& ctx, const JID& bot, const std::string& id,
                             const WAWebProtobufsE2E::Message& invocation);
  // The protocol message node to the account's own devices, encrypted for the primary one.
  Result<Node> PreparePeerMessageNode(const Context& ctx, const JID& to, const std::string& id,
                                      const WAWebProtobufsE2E::Message& message,
                                      MessageDebugTimings& timings);
  Result<Sent> SendPeer(const Context& ctx, const JID& to, const std::string& id,
                        const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  // The recipients of a broadcast list: only the status broadcast has any.
  Result<std::vector<JID>> GetBroadcastListParticipants(const Context& ctx, const JID& to) const;

  Device& device_;
  const MessageTransport transport_;
  const DeviceDirectory directory_;
  const GroupDirectory groups_;
  RecentMessages& recent_;
  DeviceEncryptor& encryptor_;
  SessionLocks& locks_;
  TrustedContactTokens* const tokens_;
  const Logger log_;
  const Settings settings_;

  std::mutex send_mutex_;
  std::condition_variable_any send_released_;
  bool sending_ = false;  // guarded by send_mutex_
};

}  // namespace ostrel::tamsel
