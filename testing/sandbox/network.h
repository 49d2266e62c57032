#pragma once

// The messaging side of the sandbox: the account whose phone links the clients' devices, and every
// other phone number as a contact with several devices of its own. It answers the device-list
// ("usync") and key ("encrypt") queries, takes the clients' message stanzas, acknowledges each
// as soon as it takes it, then hands each device its copy and has the contacts' devices really
// decrypt theirs and answer with delivery receipts. Contacts write to the account through SendText,
// encrypting as a client does. The account's status updates reach every contact that the network
// has met: that is the audience its status privacy query ("status") answers.
//
// Like the service, it keeps every node it pushes to a linked device until the device
// acknowledges it (an "ack", or a "receipt" for a message) and pushes all of them again, in
// order, when the device logs in anew: a client that dies before acknowledging loses nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/types/jid.h"
#include "testing/sandbox/peer_device.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::sandbox {

// Whether `text` names a user as a phone number's digits do; every such user but the account is
// a contact.
bool IsPhoneDigits(std::string_view text);

struct NetworkSettings {
  // Every contact has devices 0 to contact_devices - 1.
  int contact_devices = 2;
  // Contacts have LIDs as well (Network::ContactLID): the user query ("usync" with "lid") names
  // them, and messages and key requests for a contact's LID devices reach its devices.
  bool contact_lids = false;
  // How long a contact's delivery receipt takes to come back from its phone once its device has
  // read a message. Over the service it is the way to the phone and back; a sender always hears
  // first that the service took its message, and has stored the send when its receipts come.
  Duration receipt_delay = std::chrono::milliseconds(100);
  // The phone's own device (PhoneAppState::device), which must outlive the network: what the
  // linked devices send the phone is read with the sessions that the phone's own messages
  // started, before the network's stand-in for it tries. Unset, only the stand-in reads.
  PeerDevice* phone = nullptr;
};

class Network {
 public:
  using Settings = NetworkSettings;

  // Takes over the sandbox's "message", "receipt" and "ack" nodes and its "usync", "encrypt",
  // "w:g2" and "status" queries; of the "md" requests a device's removal (a logout) and of the
  // "privacy" ones the issue of tokens, passing the others on to the handler there was: construct
  // it after the phone. `account` is the user of the phone that links devices, also known by its
  // `account_lid`; its device 0 is the phone, which signs with `phone_identity`. Must outlive the
  // sandbox's sessions.
  Network(Sandbox& sandbox, JID account, JID account_lid, tamsel::KeyPair phone_identity,
          Settings settings = {});
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The contact `from` (a phone number's digits) sends `message` to the account from its device
  // 0, to every device of the account that has published keys. Returns the message's id. `from`
  // may also be the account's own digits: its phone then sends it as SendFromPhone does. With
  // `id`, a contact's message goes by that id: one that the account's history holds already.
  Result<std::string> SendMessage(const Context& ctx, std::string_view from,
                                  const WAWebProtobufsE2E::Message& message,
                                  std::optional<std::string> id = std::nullopt);
  // A contact's plain text, as SendMessage; never from the account itself.
  Result<std::string> SendText(const Context& ctx, std::string_view from, std::string_view text);
  // A contact's message-application message (an encoded message transport, sent as version 3),
  // as SendMessage sends; it is not sent again on a retry receipt.
  Result<std::string> SendMessageApplication(const Context& ctx, std::string_view from,
                                             ByteView transport);

  // The user of the account whose phone links devices.
  const JID& account() const { return account_; }
  // The LID of the contact `digits`: a 9 and its digits, on the LID server.
  static JID ContactLID(std::string_view digits);

  // The contact's device 0 becomes a device with a new identity key and no sessions, as after
  // the contact reinstalled: its next message to anyone starts a new session.
  void ChangeIdentity(std::string_view digits);
  // From now on the messages of the contact `digits` reach the account's linked devices naming
  // it by its LID alone, as the service names a contact that moved to LIDs, or `with_number` also
  // by its phone number in "sender_pn", as the service does for a LID it knows the number of.
  // Needs contact_lids.
  void NameByLID(std::string_view digits, bool with_number = false);
  // Undoes NameByLID: the contact's messages name it by its number again.
  void NameByNumber(std::string_view digits);

  // The contact `from` writes `text` in `group`, of which it must be a member, from its device
  // 0: to every other device of the members, with its sender key. Returns the message's id.
  Result<std::string> SendGroupText(const Context& ctx, std::string_view from, const JID& group,
                                    std::string_view text);

  // The account's phone sends `message` to every linked device of the account, as a peer
  // message ("category" "peer"): how it shares keys and history with them. Returns its id.
  Result<std::string> SendFromPhone(const Context& ctx, const WAWebProtobufsE2E::Message& message);

  // A message that a device of a user decrypted; one entry per message, however many of the
  // user's devices read it.
  struct InboxEntry {
    std::string id;
    JID from;  // the sending device
    JID chat;  // the user or group it was written in
    std::optional<std::string> text;
    // The message as the first device decrypted it.
    std::shared_ptr<const WAWebProtobufsE2E::Message> message;
    std::vector<std::uint16_t> devices;  // that decrypted it, in that order
  };
  // What the devices of `user` (digits) have decrypted, oldest first.
  std::vector<InboxEntry> Inbox(std::string_view user) const;
  // Waits until the inbox of `user` holds a message with `text` that every device of the user
  // has decrypted, but the one that sent it.
  Result<InboxEntry> WaitInbox(const Context& ctx, std::string_view user,
                               std::string_view text) const;
  // The same for the message with the id `id`: a sender acknowledged by the service waits here
  // for the recipients to have read it.
  Result<InboxEntry> WaitRead(const Context& ctx, std::string_view user, std::string_view id) const;

  // A group of the account and the given contacts (digits), with its subject.
  JID CreateGroup(std::string subject, const std::vector<std::string>& members);

  // Pushes `node` (a notification, say) to a linked device as the service does: kept until the
  // device acknowledges it, and pushed again at each new login until then.
  void Push(const JID& device, Node node) { Deliver(device, std::move(node)); }

  // Pushes `node` to every linked device of the account but the one on `from`, as the service
  // tells the other devices of a change that one of them made.
  void PushToOtherDevices(const Session& from, const Node& node);

  // Nodes pushed to a linked device and not yet acknowledged by it.
  std::size_t unacknowledged(const JID& device) const;
  // Their ids, oldest first.
  std::vector<std::string> unacknowledged_ids(const JID& device) const;
  // The linked devices that have published keys, in device order.
  std::vector<JID> linked_devices() const;
  // The phone removes the linked `device`, as its user can: the service ends the device's
  // connection with its "device removed" error, and nothing reaches the device any more. False
  // when it is not linked.
  bool RemoveLinked(const JID& device);
  // Waits until `device` has logged in and published its keys: from then on contacts reach it.
  // Returns the session it logged in on.
  Result<std::shared_ptr<Session>> WaitLinked(const Context& ctx, const JID& device) const;

 private:
  struct User {
    JID jid;
    // Fixed once made, but for ChangeIdentity.
    std::map<std::uint16_t, std::unique_ptr<PeerDevice>> devices;
    std::vector<InboxEntry> inbox;
    // Where each message of the inbox is, by its id and sending device: a user that receives
    // a hundred thousand messages must not look through all of them for each one.
    std::map<std::pair<std::string, std::string>, std::size_t> inbox_positions;
  };
  // A node pushed to a linked device, and what its acknowledgement names.
  struct Pending {
    std::string tag;
    std::string id;
    std::string from;
    Node node;
  };
  // A device of the account that a client runs.
  struct Linked {
    std::optional<PublishedKeys> keys;
    std::shared_ptr<Session> session;  // the newest it logged in on
    std::deque<Pending> pending;
  };
  // What a contact's device sent, for answering retry receipts.
  struct Sent {
    JID sender;
    std::string type;
    std::string plaintext;
  };
  static constexpr std::size_t kKeptSent = 4096;
  struct Group {
    std::string subject;
    std::vector<JID> members;  // users, the account first
    std::int64_t created = 0;
  };

  // Whether every device of `user` but the one that sent the entry has decrypted it.
  static bool ReadByAll(const User& user, const InboxEntry& entry);
  // Waits until `find` finds an entry in the user's inbox.
  Result<InboxEntry> WaitEntry(const Context& ctx, std::string_view user,
                               const std::function<const InboxEntry*(const User&)>& find) const;

  void OnLogin(const std::shared_ptr<Session>& session);
  // The linked device that `session` logs in as; none for a device that is pairing.
  static std::optional<JID> LoginDevice(const Session& session);
  void OnMessage(Session& session, const Node& node);
  void OnReceipt(Session& session, const Node& node);
  void OnAck(Session& session, const Node& node);
  // A device could not decrypt a message: its sender encrypts it again for that device, from the
  // keys the receipt brings when it brings some.
  void OnRetry(const JID& device, const Node& receipt);
  // A device asks for the media of a contact's message again ("server-error"): the contact's
  // phone, which still has the message, answers with a "mediaretry" notification that names where
  // the media lies, sealed under the message's retry key; an error code when it has no such
  // message.
  void OnMediaRetry(const JID& device, const Node& receipt);
  void OnUsync(Session& session, const Node& iq);
  void OnKeys(Session& session, const Node& iq);
  void OnGroupQuery(Session& session, const Node& iq);
  Node GroupNodeLocked(const JID& jid, const Group& group) const;  // requires mutex_
  // A linked device logs out: nothing reaches it any more, and it is in no device list.
  void Unlink(const JID& device);

  // A device of the account under its LID, as the account's own devices address each other,
  // becomes the same device under the phone number, and with contact_lids so does a contact's;
  // any other JID stays as it is.
  JID PhoneNumberOf(const JID& device) const;
  // The inverse, for a phone-number device of the account or of a contact.
  JID LIDOf(const JID& device) const;
  // How a message from a contact's `device` names it to a linked device ("from", and "sender_pn"
  // where it goes with it): see NameByLID.
  tamsel::AttrMap SenderAttrs(const JID& device) const;
  // The device a session logged in as, or nothing before pairing.
  std::optional<JID> DeviceOf(const Session& session) const;
  // Hands every copy of a message stanza from `sender` to its device: linked devices get a
  // message node, the sandbox's own devices decrypt theirs.
  void Route(const Context& ctx, const JID& sender, const Node& stanza);
  // `device` decrypts its copy, or for the account's device 0 first the phone's own device.
  void Receive(const Context& ctx, PeerDevice& device, const JID& sender, const Node& stanza,
               const Node& enc);
  // Pushes `node` to a linked device, now when it is online, and keeps it until acknowledged.
  void Deliver(const JID& device, Node node);
  // Delivers `node` once the receipt delay has passed, in the order of the calls.
  void DeliverReceipt(const JID& device, Node node);
  // The task that hands out the receipts when they are due.
  void SendReceipts(const Context& ctx);
  // Drops the first node kept for `device` that matches.
  void Acknowledge(const JID& device, std::string_view tag, std::string_view id,
                   std::string_view from);

  // The contact's device 0, and the devices that a message of it to `chat` goes to.
  Result<std::pair<PeerDevice*, std::vector<JID>>> SenderAndRecipients(std::string_view from,
                                                                       const JID& chat);
  // Remembers what a contact sent, for retry receipts.
  void KeepSent(const std::string& id, Sent sent);
  // One "to" node per recipient with `plaintext` encrypted by `device`, starting sessions from
  // the recipients' published keys where there are none yet.
  Result<std::vector<Node>> EncryptFor(const Context& ctx, PeerDevice& device,
                                       const std::vector<JID>& recipients, ByteView plaintext,
                                       int version = 2);

  // All three need mutex_.
  User& UserLocked(const std::string& digits);
  std::vector<JID> DevicesLocked(const JID& user);
  // The keys `device` publishes, as a key request would get them; nothing for an unknown one.
  std::optional<PublishedKeys> PublishedLocked(const JID& device);

  Sandbox& sandbox_;
  const JID account_;
  const JID account_lid_;
  const Settings settings_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<std::string, std::unique_ptr<User>, std::less<>> users_;  // guarded by mutex_
  std::map<JID, Linked> linked_;                                     // guarded by mutex_
  // Devices removed by the phone or by their own logout: their logins are refused.
  std::set<JID> removed_;                          // guarded by mutex_
  std::map<const Session*, JID> session_devices_;  // guarded by mutex_
  std::map<JID, Group> groups_;                    // guarded by mutex_
  std::map<std::string, Sent> sent_;               // guarded by mutex_
  // guarded by mutex_; the contacts named by LID, and whether with their number
  std::map<std::string, bool, std::less<>> named_by_lid_;
  std::deque<std::string> sent_order_;  // guarded by mutex_; oldest first
  // Devices replaced by ChangeIdentity, kept while calls that found them may still run.
  std::vector<std::unique_ptr<PeerDevice>> retired_;  // guarded by mutex_
  int next_group_ = 1;                                // guarded by mutex_
  struct DueReceipt {
    std::chrono::steady_clock::time_point due;
    JID device;
    Node node;
  };
  std::deque<DueReceipt> receipts_;  // guarded by mutex_; oldest first

  TaskGroup receipt_task_;  // last: ends before what it uses
};

}  // namespace ostrel::sandbox
