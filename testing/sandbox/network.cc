/*
 * Plays the messaging service and the account's phone and contacts for the clients in a sandbox. A
 * client's stanza enters through a handler set in the constructor; a message is acknowledged,
 * split by Route into one copy per device, and each copy is either decrypted by a simulated device
 * in Receive or queued for a linked one in Deliver. Messages from contacts are encrypted by
 * EncryptFor and take the same way through Route. Users, linked devices, groups and pending
 * receipts are shared under mutex_, and the Wait methods sleep on changed_. Methods whose names
 * end in Locked expect the caller to hold mutex_; most others take it themselves.
 */
#include "testing/sandbox/network.h"

#include <algorithm>
#include <utility>

#include "base/digest.h"
#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/media/media_type.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/message_kind.h"
#include "tamsel/proto/codec.h"
#include "tamsel/types/participant_hash.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::AttrGetter;
using tamsel::AttrMap;
using tamsel::MakeNode;

std::string Text(std::string_view text) { return std::string(text); }

std::int64_t Now() { return SystemClock().Now().Unix(); }

// An attribute as text, whether the node carries it as a JID or as text.
std::string AttrText(const Node& node, std::string_view key) {
  const auto found = node.attrs.find(std::string(key));
  if (found == node.attrs.end()) return {};
  if (const auto* jid = std::get_if<JID>(&found->second)) return jid->String();
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  // An attribute of another type, such as the integer in "t", reads like a missing one.
  return {};
}

JID UserJID(std::string digits) { return tamsel::NewJID(std::move(digits), tamsel::kUserServer); }

// Any device number already in `user` is dropped first, so a device's JID can be passed in to name
// its sibling.
JID DeviceJID(const JID& user, std::uint16_t device) {
  JID jid = user.ToNonAD();
  jid.device = device;
  return jid;
}

// The text a message shows, where it has one; a copy sent to the account's own devices is read
// through its wrapper.
std::optional<std::string> TextOf(const WAWebProtobufsE2E::Message& message) {
  if (message.has_devicesentmessage()) return TextOf(message.devicesentmessage().message());
  if (message.has_conversation()) return message.conversation();
  if (message.has_extendedtextmessage()) return message.extendedtextmessage().text();
  return std::nullopt;
}

// A group, or the account's status broadcast: one ciphertext under the sender's key for all, and
// that key in the copy of each device that lacks it.
bool UsesSenderKeys(const JID& chat) {
  // Of the broadcast server only the "status" chat counts; other broadcast JIDs are handled like a
  // chat between two users.
  return chat.server == tamsel::kGroupServer ||
         (chat.server == tamsel::kBroadcastServer && chat.user == "status");
}

}  // namespace

// Accepts 1 to 20 ASCII digits and nothing else, so "+49123" fails and has to lose its sign first.
// The test for empty text is needed because all_of is true for an empty range.
bool IsPhoneDigits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The account's user is filled in before the receipt task starts and the handlers are registered,
// since these may use users_ from then on. They capture `this`, so the network has to stay alive
// for as long as they can run.
Network::Network(Sandbox& sandbox, JID account, JID account_lid, tamsel::KeyPair phone_identity,
                 Settings settings)
    : sandbox_(sandbox),
      account_(account.ToNonAD()),
      account_lid_(account_lid.ToNonAD()),
      settings_(settings) {
  auto user = std::make_unique<User>();
  user->jid = account_;
  // The phone is the account's only simulated device, built on the identity given by the caller.
  // The account's other devices are real clients and live in linked_. As the entry exists from
  // here on, UserLocked does not apply contact_devices to the account.
  user->devices[0] = std::make_unique<PeerDevice>(DeviceJID(account_, 0), phone_identity);
  users_[account_.user] = std::move(user);

  receipt_task_.Spawn("sandbox receipts", [this](const Context& ctx) { SendReceipts(ctx); });
  sandbox_.AfterLogin([this](const std::shared_ptr<Session>& session) { OnLogin(session); });
  sandbox_.Handle("message", [this](Session& s, const Node& node) { OnMessage(s, node); });
  sandbox_.Handle("receipt", [this](Session& s, const Node& node) { OnReceipt(s, node); });
  sandbox_.Handle("ack", [this](Session& s, const Node& node) { OnAck(s, node); });
  sandbox_.Handle("iq:usync", [this](Session& s, const Node& iq) { OnUsync(s, iq); });
  sandbox_.Handle("iq:encrypt", [this](Session& s, const Node& iq) { OnKeys(s, iq); });
  sandbox_.Handle("iq:w:g2", [this](Session& s, const Node& iq) { OnGroupQuery(s, iq); });
  // Every number is a contact, so status updates go to every contact the network has met.
  sandbox_.Handle("iq:status", [this](Session& s, const Node& iq) {
    // A status request that does not ask for the privacy list gets a plain, empty result.
    if (!iq.GetOptionalChildByTag({"privacy"}).second) {
      s.Send(IQResult(iq));
      return;
    }
    std::vector<Node> users;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [digits, user] : users_) {
        // The account itself is left out: the list names the contacts that get its updates.
        if (user->jid != account_) users.push_back(MakeNode("user", {{"jid", user->jid}}));
      }
    }
    s.Send(IQResult(iq, std::vector<Node>{MakeNode(
                            "privacy", {},
                            std::vector<Node>{MakeNode(
                                "list", {{"type", Text("whitelist")}, {"default", Text("true")}},
                                std::move(users))})}));
  });
  // A sender's trusted-contact token for a recipient is taken as issued.
  sandbox_.Handle("iq:privacy",
                  [others = sandbox_.handler("iq:privacy")](Session& s, const Node& iq) {
                    // Only requests with "tokens" are answered here. The handler registered
                    // earlier was read into `others` while this lambda was built, before Handle
                    // ran, so it still gets everything else.
                    if (iq.GetOptionalChildByTag({"tokens"}).second) {
                      s.Send(IQResult(iq));
                    } else if (others) {
                      others(s, iq);
                    } else {
                      s.Send(IQError(iq, 501, "feature-not-implemented"));
                    }
                  });
  // Wraps the earlier "iq:md" handler in the same way, to see the removal of a companion device
  // first. With no earlier handler, other requests get an empty result, not an error as for
  // "iq:privacy".
  sandbox_.Handle("iq:md", [this, others = sandbox_.handler("iq:md")](Session& s, const Node& iq) {
    if (const auto [removal, found] = iq.GetOptionalChildByTag({"remove-companion-device"});
        found) {
      const std::optional<JID> device = DeviceOf(s);
      // A session can unlink only the device it is logged in as. A request that names another
      // device gets the same result but changes nothing here.
      if (device && AttrGetter(*removal).OptionalJIDOrEmpty("jid") == *device) Unlink(*device);
      s.Send(IQResult(iq));
    } else if (others) {
      others(s, iq);
    } else {
      s.Send(IQResult(iq));
    }
  });
}

// Drops the device's keys, its session reference and whatever it has not acknowledged, all in one
// entry. From then on DevicesLocked does not list it, so senders stop encrypting for it.
void Network::Unlink(const JID& device) {
  const std::lock_guard lock(mutex_);
  linked_.erase(device);
  changed_.notify_all();
}

// The removal as started from the service's side, where Unlink serves a device that leaves by
// itself. Returns false for a device with no entry in linked_; a device that is offline is removed
// too, but has no open connection to hear of it.
bool Network::RemoveLinked(const JID& device) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(mutex_);
    const auto found = linked_.find(device);
    if (found == linked_.end()) return false;
    // The session is copied out before the entry goes, which keeps it alive for the error sent
    // below, after the lock is released.
    session = found->second.session;
    linked_.erase(found);
    changed_.notify_all();
  }
  if (session) {
    session->Send(
        MakeNode("stream:error", {{"code", Text("401")}},
                 std::vector<Node>{MakeNode("conflict", {{"type", Text("device_removed")}})}));
  }
  return true;
}

// Finds a user or creates it on first mention, so a contact exists as soon as anyone asks for it.
// The User sits behind a pointer, so the reference stays good while other users are added to the
// map. The caller must hold mutex_.
Network::User& Network::UserLocked(const std::string& digits) {
  std::unique_ptr<User>& user = users_[digits];
  if (!user) {
    user = std::make_unique<User>();
    user->jid = UserJID(digits);
    // Devices are numbered from 0, and a setting below 1 still gives one: contact_devices = 3
    // makes 0, 1 and 2, and contact_devices = 0 makes just 0. Code elsewhere relies on device 0
    // through at(0).
    for (int device = 0; device < std::max(1, settings_.contact_devices); ++device) {
      const auto number = static_cast<std::uint16_t>(device);
      user->devices[number] = std::make_unique<PeerDevice>(DeviceJID(user->jid, number));
    }
  }
  return *user;
}

// Lists a user's devices by phone number JID. A group, a LID or a malformed number gives an empty
// list, so LIDs must go through PhoneNumberOf first. Asking about a new number creates that
// contact.
std::vector<JID> Network::DevicesLocked(const JID& user) {
  std::vector<JID> devices;
  if (user.server != tamsel::kUserServer || !IsPhoneDigits(user.user)) return devices;
  for (const auto& [number, device] : UserLocked(user.user).devices) {
    devices.push_back(device->jid());
  }
  if (user.ToNonAD() == account_) {
    for (const auto& [jid, linked] : linked_) {
      // A linked device counts only once it has uploaded keys; before that nobody could start a
      // session with it.
      if (linked.keys) devices.push_back(jid);
    }
  }
  return devices;
}

// Builds a contact's LID by putting a 9 before its number, so "49123" becomes "949123". No table
// is needed, because PhoneNumberOf takes the 9 off again; the two have to change together.
JID Network::ContactLID(std::string_view digits) {
  return tamsel::NewJID("9" + std::string(digits), tamsel::kLidServer);
}

// Turns a LID into the phone number JID under which the maps are keyed, keeping the device number.
// With contact_lids on, user "949123", device 2, becomes "49123", device 2. A JID on another
// server, or a LID that fits no rule, comes back unchanged.
JID Network::PhoneNumberOf(const JID& device) const {
  if (device.server != tamsel::kLidServer) return device;
  // The account's LID is compared before the contacts' rule, because it may begin with a 9 as well
  // and would then be cut into a wrong number.
  if (device.user == account_lid_.user) return DeviceJID(account_, device.device);
  if (settings_.contact_lids && device.user.starts_with('9') &&
      IsPhoneDigits(std::string_view(device.user).substr(1))) {
    return DeviceJID(UserJID(device.user.substr(1)), device.device);
  }
  return device;
}

// The reverse of PhoneNumberOf, with the same switch: while contact_lids is off, only the
// account's devices have a LID and a contact's JID is returned as it is.
JID Network::LIDOf(const JID& device) const {
  if (device.server != tamsel::kUserServer) return device;
  if (device.ToNonAD() == account_) return DeviceJID(account_lid_, device.device);
  if (settings_.contact_lids && IsPhoneDigits(device.user)) {
    return DeviceJID(ContactLID(device.user), device.device);
  }
  return device;
}

// Gives the contact's first device a fresh PeerDevice under the same JID, without the old one's
// identity, as if the app had been installed anew. The contact's other devices keep theirs.
void Network::ChangeIdentity(std::string_view digits) {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<PeerDevice>& device = UserLocked(std::string(digits)).devices.at(0);
  auto renewed = std::make_unique<PeerDevice>(device->jid());
  // The old device is kept, not destroyed: Route, OnRetry and the send methods use PeerDevice
  // pointers after they release mutex_, and one of them may still point here.
  retired_.push_back(std::exchange(device, std::move(renewed)));
}

void Network::NameByLID(std::string_view digits) {
  const std::lock_guard lock(mutex_);
  named_by_lid_.emplace(digits);
}

// The choice is made per user, so it covers all of a contact's devices. It takes mutex_ itself and
// is therefore called with the lock released.
JID Network::NamedAs(const JID& device) const {
  const std::lock_guard lock(mutex_);
  return named_by_lid_.contains(device.user) ? LIDOf(device) : device;
}

// Finds which device a session logged in as, by the session's address. There is no answer for a
// session that is still pairing, since OnLogin returns before it records one.
std::optional<JID> Network::DeviceOf(const Session& session) const {
  const std::lock_guard lock(mutex_);
  const auto found = session_devices_.find(&session);
  if (found == session_devices_.end()) return std::nullopt;
  return found->second;
}

void Network::OnLogin(const std::shared_ptr<Session>& session) {
  WAWebProtobufsWa6::ClientPayload payload;
  if (!payload.ParseFromArray(session->client_payload().data(),
                              static_cast<int>(session->client_payload().size())) ||
      !payload.has_username()) {
    return;  // a device being paired: it logs in as itself afterwards
  }
  const JID device = DeviceJID(UserJID(std::to_string(payload.username())),
                               static_cast<std::uint16_t>(payload.device()));
  const std::lock_guard lock(mutex_);
  session_devices_[session.get()] = device;
  // A reconnecting device finds its old entry, with its keys and pending stanzas, and only the
  // session is replaced. A new device gets an entry without keys, so it is not listed as linked
  // until OnKeys stores some.
  Linked& linked = linked_[device];
  linked.session = session;
  // Whatever the device has not acknowledged, again and in order, as the service does after a
  // reconnection.
  for (const Pending& pending : linked.pending) session->Send(pending.node);
}

// Sends a stanza to a linked device and keeps it until the device acknowledges it. If the device
// is offline, the stanza just waits for OnLogin. Sending and queueing happen under the one lock
// that OnLogin also holds for its replay, so a new stanza cannot slip in between older ones.
void Network::Deliver(const JID& device, Node node) {
  const std::lock_guard lock(mutex_);
  Linked& linked = linked_[device];
  // Tag, id and sender are what Acknowledge later matches on. Members in braces are initialised in
  // order, so these are read before the last one moves the node away.
  Pending pending{.tag = node.tag,
                  .id = AttrText(node, "id"),
                  .from = AttrText(node, "from"),
                  .node = std::move(node)};
  if (linked.session && linked.session->IsOpen()) linked.session->Send(pending.node);
  linked.pending.push_back(std::move(pending));
  changed_.notify_all();
}

// Every receipt gets the same delay on top of a clock that does not run backwards, and the time is
// taken under the lock. The queue is therefore in order of due time, and SendReceipts needs to
// look only at its front.
void Network::DeliverReceipt(const JID& device, Node node) {
  const std::lock_guard lock(mutex_);
  receipts_.push_back({.due = std::chrono::steady_clock::now() + settings_.receipt_delay,
                       .device = device,
                       .node = std::move(node)});
  changed_.notify_all();
}

// The body of the receipt task: wait for a receipt, sleep until it is due, then deliver it. A
// failed Wait or Sleep, as when the context ends, ends the task, and receipts still in the queue
// stay there.
void Network::SendReceipts(const Context& ctx) {
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      std::unique_lock lock(mutex_);
      if (!ctx.Wait(changed_, lock, [&] { return !receipts_.empty(); })) return;
      due = receipts_.front().due;
    }
    // Only this task takes receipts out, so the first is still the one it waited for.
    if (!ctx.Sleep(due - std::chrono::steady_clock::now())) return;
    DueReceipt receipt;
    {
      const std::lock_guard lock(mutex_);
      receipt = std::move(receipts_.front());
      receipts_.pop_front();
    }
    // Deliver locks mutex_ itself, so the receipt is taken out in a block of its own and passed on
    // after it.
    Deliver(receipt.device, std::move(receipt.node));
  }
}

// Removes the oldest pending stanza that matches in tag, id and sender. The id alone would not do:
// a delivery receipt carries the id of the message it is about. An acknowledgement that matches
// nothing is ignored.
void Network::Acknowledge(const JID& device, std::string_view tag, std::string_view id,
                          std::string_view from) {
  const std::lock_guard lock(mutex_);
  const auto found = linked_.find(device);
  if (found == linked_.end()) return;
  std::deque<Pending>& pending = found->second.pending;
  const auto match = std::ranges::find_if(pending, [&](const Pending& each) {
    return each.tag == tag && each.id == id && each.from == from;
  });
  if (match != pending.end()) pending.erase(match);
  changed_.notify_all();
}

void Network::OnAck(Session& session, const Node& node) {
  if (const std::optional<JID> device = DeviceOf(session)) {
    // An ack mirrors the stanza it answers: its "class" is that stanza's tag, and its "to" is that
    // stanza's "from".
    Acknowledge(*device, AttrText(node, "class"), AttrText(node, "id"), AttrText(node, "to"));
  }
}

void Network::OnReceipt(Session& session, const Node& node) {
  // A receipt answers the message it names, but for a retry receipt, which asks for it again;
  // the service acknowledges every receipt.
  if (const std::optional<JID> device = DeviceOf(session)) {
    if (AttrText(node, "type") == "retry") {
      OnRetry(*device, node);
    } else if (AttrText(node, "type") == "server-error") {
      OnMediaRetry(*device, node);
    } else {
      // A plain receipt stands in for the ack of a message, so the tag to look for is "message",
      // whatever the receipt's own type.
      Acknowledge(*device, "message", AttrText(node, "id"), AttrText(node, "to"));
    }
  }
  AttrMap ack{{"class", Text("receipt")}, {"id", Text(AttrText(node, "id"))}};
  if (const std::string type = AttrText(node, "type"); !type.empty()) ack.emplace("type", type);
  // The address is copied as the node holds it, so a JID stays a JID. Receipts from a session
  // without a device are acknowledged too, though nothing is taken off a queue for them.
  if (const auto to = node.attrs.find("to"); to != node.attrs.end())
    ack.emplace("from", to->second);
  session.Send(MakeNode("ack", std::move(ack)));
}

// Plays the phone's part when a client cannot fetch a message's media: it looks the message up
// among those kept by KeepSent, checks the encrypted request, and answers with a "mediaretry"
// notification. A receipt without "rmr" gets no notification; OnReceipt still acknowledges it.
void Network::OnMediaRetry(const JID& device, const Node& receipt) {
  const std::string id = AttrText(receipt, "id");
  const auto [rmr, has_rmr] = receipt.GetOptionalChildByTag({"rmr"});
  if (!has_rmr) return;
  AttrMap attrs{{"id", id}, {"type", Text("mediaretry")}, {"t", Now()}, {"from", account_}};
  std::optional<Sent> sent;
  {
    const std::lock_guard lock(mutex_);
    // The entry is copied, since KeepSent may drop it once the lock is released.
    if (const auto found = sent_.find(id); found != sent_.end()) sent = found->second;
  }
  WAWebProtobufsE2E::Message message;
  std::optional<tamsel::DownloadableMessage> media;
  if (sent && message.ParseFromString(sent->plaintext)) {
    for (const google::protobuf::Message* part :
         {static_cast<const google::protobuf::Message*>(&message.imagemessage()),
          static_cast<const google::protobuf::Message*>(&message.videomessage()),
          static_cast<const google::protobuf::Message*>(&message.documentmessage())}) {
      // Reading an unset submessage gives protobuf's default instance, whose media key is empty,
      // so the loop stops at the first kind of media that the message really has.
      if (tamsel::DownloadableMessage found = tamsel::ToDownloadable(*part);
          !found.media_key.empty()) {
        media = std::move(found);
        break;
      }
    }
  }
  // Without media there is no key to seal an answer with, so this error goes out in the clear. It
  // covers an unknown id, a message already dropped and a message without media.
  if (!media) {
    Deliver(device, MakeNode("notification", std::move(attrs),
                             std::vector<Node>{MakeNode("error", {{"code", Text("2")}}), *rmr}));
    return;
  }
  // The request must open under the message's key and name the message.
  const Bytes key = HkdfSha256(media->media_key, {}, "WhatsApp Media Retry Notification", 32);
  const auto [enc_p, has_enc_p] = receipt.GetOptionalChildByTag({"encrypt", "enc_p"});
  const auto [enc_iv, has_enc_iv] = receipt.GetOptionalChildByTag({"encrypt", "enc_iv"});
  WAMmsRetry::MediaRetryNotification answer;
  answer.set_stanzaid(id);
  // The failing result is set first and changed only when each check has passed, so a missing
  // part, a wrong key or a wrong id all end in this one answer.
  answer.set_result(WAMmsRetry::MediaRetryNotification::DECRYPTION_ERROR);
  if (has_enc_p && has_enc_iv && enc_p->BytesContent() && enc_iv->BytesContent()) {
    // The message id goes into the decryption next to the key and is compared with the id inside
    // as well, so a request made for another message does not pass.
    const auto request =
        tamsel::gcmutil::Decrypt(key, *enc_iv->BytesContent(), *enc_p->BytesContent(), id);
    WAMmsRetry::ServerErrorReceipt asked;
    if (request && asked.ParseFromArray(request->data(), static_cast<int>(request->size())) &&
        asked.stanzaid() == id) {
      answer.set_result(WAMmsRetry::MediaRetryNotification::SUCCESS);
      // The blob has not moved: the answer repeats the path that the message already had.
      answer.set_directpath(media->direct_path);
    }
  }
  // Each answer needs a fresh IV, because GCM must not use one twice under the same key, and the
  // key depends only on the message's media key.
  const ByteArray<12> iv = RandomArray<12>();
  Result<Bytes> sealed = tamsel::gcmutil::Encrypt(key, iv, answer.SerializeAsString(), id);
  if (!sealed) return;
  Deliver(device, MakeNode("notification", std::move(attrs),
                           std::vector<Node>{MakeNode("encrypt", {},
                                                      std::vector<Node>{
                                                          MakeNode("enc_p", {}, *std::move(sealed)),
                                                          MakeNode("enc_iv", {}, ToBytes(iv)),
                                                      }),
                                             *rmr}));
}

// Answers a client's message and hands it on. The ack carries a hash of the devices the network
// knows for the chat, which the sender can compare with its own list. A message that cannot be
// placed gets an error ack and goes no further.
void Network::OnMessage(Session& session, const Node& node) {
  const std::string id = AttrText(node, "id");
  const std::optional<JID> sender = DeviceOf(session);
  const JID to = tamsel::AttrGetter(node).OptionalJIDOrEmpty("to");
  AttrMap ack{{"class", Text("message")}, {"id", id}, {"t", Now()}};
  if (!to.IsEmpty()) ack.emplace("from", to);
  if (!sender || to.IsEmpty()) {
    // A session without a device gives 401, whether or not an address is there; a known device
    // that names no recipient gives 400.
    ack.emplace("error", Text(sender ? "400" : "401"));
    session.Send(MakeNode("ack", std::move(ack)));
    return;
  }
  {
    // The devices the service would send to, so that a sender with a stale list hears of it.
    const std::lock_guard lock(mutex_);
    std::vector<JID> devices;
    // For a chat between two users the sender's own devices belong to the list too, because they
    // get copies. A group's list comes from its members, among them the account.
    std::vector<JID> users{PhoneNumberOf(to.ToNonAD()), sender->ToNonAD()};
    if (to.server == tamsel::kGroupServer) {
      const auto group = groups_.find(to);
      // An unknown group leaves the list empty, and the ack then has no "phash" at all.
      users = group == groups_.end() ? std::vector<JID>{} : group->second.members;
    }
    for (const JID& user : users) {
      for (JID& device : DevicesLocked(user)) {
        // A message to a LID lists every device, the sender's own too, by its LID.
        devices.push_back(to.server == tamsel::kLidServer ? LIDOf(device) : std::move(device));
      }
    }
    // A note to the account's own chat names the same user twice above, so each of its devices is
    // listed twice. std::unique drops only neighbours, which is why the list is sorted first.
    std::ranges::sort(devices);
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    if (!devices.empty()) ack.emplace("phash", tamsel::ParticipantListHashV2(devices));
  }
  // As the service does: the sender hears that its message was taken as soon as it is, and the
  // recipients' copies and their delivery receipts follow. A caller that looks at an inbox right
  // after its send waits for the message there (WaitRead).
  session.Send(MakeNode("ack", std::move(ack)));
  // The lock is released by now, as Route takes mutex_ itself, several times.
  Route({}, *sender, node);
}

// Turns one stanza into a copy for each device and hands it to Receive or Deliver. A copy may hold
// two ciphertexts: the one made for that device, found under "participants", and the stanza's own
// "enc", which all group devices share.
void Network::Route(const Context& ctx, const JID& sender, const Node& stanza) {
  const JID to = tamsel::AttrGetter(stanza).OptionalJIDOrEmpty("to");
  const bool group = UsesSenderKeys(to);
  const auto [group_enc, has_group_enc] = stanza.GetOptionalChildByTag({"enc"});
  const auto [participants, has_participants] = stanza.GetOptionalChildByTag({"participants"});

  // What every copy says about the message, whoever gets it.
  AttrMap attrs{{"id", Text(AttrText(stanza, "id"))}, {"t", Now()}};
  for (const std::string_view key : {"type", "edit", "category"}) {
    if (std::string value = AttrText(stanza, key); !value.empty()) {
      attrs.emplace(std::string(key), std::move(value));
    }
  }
  if (group) {
    // In a group the chat is the "from" and the sending device moves to "participant"; Receive
    // reads the chat back from this.
    attrs.emplace("from", to);
    attrs.emplace("participant", sender);
  } else {
    attrs.emplace("from", NamedAs(sender));
    // The account's other devices learn from it which chat their copy belongs to.
    if (sender.ToNonAD() == account_ && to.ToNonAD() != account_) attrs.emplace("recipient", to);
  }

  std::vector<std::pair<JID, Node>> copies;
  if (has_participants) {
    for (const Node& target : participants->GetChildrenByTag("to")) {
      // Targets given by LID are turned into phone numbers here, because the comparisons with the
      // members and the sender below, and the lookup in users_, work on those.
      const JID device = PhoneNumberOf(tamsel::AttrGetter(target).OptionalJIDOrEmpty("jid"));
      const auto [enc, has_enc] = target.GetOptionalChildByTag({"enc"});
      if (has_enc && !device.IsEmpty()) copies.emplace_back(device, *enc);
    }
  }
  // A linked device's message to its own phone alone (a request to resend, say) carries its one
  // "enc" in place of participants.
  if (!group && !has_participants && has_group_enc && to.ToNonAD() == account_ &&
      AttrText(stanza, "category") == "peer") {
    copies.emplace_back(DeviceJID(account_, 0), *group_enc);
  }
  // A group message reaches every member device, with the sender key's announcement where the
  // sender included one.
  if (group && has_group_enc) {
    std::vector<JID> members;
    {
      const std::lock_guard lock(mutex_);
      // Only groups made by CreateGroup are found. A status broadcast has no member list here, so
      // it reaches just the devices that its participants name.
      const auto found = groups_.find(to);
      if (found != groups_.end()) {
        for (const JID& user : found->second.members) {
          for (JID& device : DevicesLocked(user)) members.push_back(std::move(device));
        }
      }
    }
    for (const JID& member : members) {
      if (std::ranges::none_of(copies, [&](const auto& copy) { return copy.first == member; })) {
        // An empty node marks a device that has no ciphertext of its own. The test of enc.tag
        // below then leaves it out, and the copy holds the shared one alone.
        copies.emplace_back(member, Node());
      }
    }
  }

  for (const auto& [device, enc] : copies) {
    if (device == sender) continue;  // the service never echoes a message to its sender
    std::vector<Node> children;
    if (!enc.tag.empty()) children.push_back(enc);
    if (group && has_group_enc) children.push_back(*group_enc);
    Node copy = MakeNode("message", attrs, std::move(children));
    PeerDevice* peer = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (device.server == tamsel::kUserServer && IsPhoneDigits(device.user)) {
        User& user = UserLocked(device.user);
        if (const auto found = user.devices.find(device.device); found != user.devices.end()) {
          // The pointer is used after the lock is released. That works because ChangeIdentity
          // keeps a replaced device in retired_.
          peer = found->second.get();
        }
      }
    }
    if (peer != nullptr) {
      Receive(ctx, *peer, sender, copy, enc);
    } else if (device.ToNonAD() == account_) {
      // What is left for the account is a linked client, as its phone was found among the
      // simulated devices above. A JID that is neither is passed over.
      Deliver(device, std::move(copy));
    }
  }
}

// Lets a simulated device read its copy and puts the result in its user's inbox. If decryption or
// decoding fails, the method returns without a trace, and a caller in WaitRead or WaitInbox goes
// on waiting for that device.
void Network::Receive(const Context& ctx, PeerDevice& device, const JID& sender, const Node& stanza,
                      const Node& enc) {
  const JID chat = AttrGetter(stanza).OptionalJIDOrEmpty("from");
  const bool group = UsesSenderKeys(chat);
  std::optional<WAWebProtobufsE2E::Message> message;
  if (!enc.tag.empty()) {
    const bool is_phone = settings_.phone != nullptr && device.jid() == DeviceJID(account_, 0);
    // A phone supplied by the settings tries the copies for device 0 first. The "not the phone"
    // failure is seen by nobody; it only leads to the next line, where the network's own device
    // tries.
    Result<Bytes> plaintext =
        is_phone ? settings_.phone->Decrypt(ctx, sender, enc) : Fail("not the phone");
    if (!plaintext) plaintext = device.Decrypt(ctx, sender, enc);
    if (!plaintext) return;
    auto decoded = tamsel::Decode<WAWebProtobufsE2E::Message>(*plaintext);
    if (!decoded) return;
    // The sender key has to be stored before the shared ciphertext is opened further down, since a
    // first message brings both in the same copy.
    if (group && decoded->has_senderkeydistributionmessage()) {
      (void)device.ProcessDistribution(
          ctx, chat, sender,
          ToBytes(decoded->senderkeydistributionmessage().axolotlsenderkeydistributionmessage()));
    }
    message = std::move(*decoded);
  }
  if (group) {
    // In a group the device's own ciphertext brings the key, not the content. It is dropped here,
    // so that without an "skmsg" nothing reaches the inbox.
    message.reset();
    for (const Node& child : stanza.GetChildrenByTag("enc")) {
      if (AttrText(child, "type") != "skmsg") continue;
      Result<Bytes> plaintext = device.DecryptGroup(ctx, chat, sender, child);
      if (!plaintext) return;
      auto decoded = tamsel::Decode<WAWebProtobufsE2E::Message>(*plaintext);
      if (decoded) message = std::move(*decoded);
    }
  }
  if (!message) return;

  const std::string id = AttrText(stanza, "id");
  const JID user = device.jid().ToNonAD();
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    User& receiver = UserLocked(user.user);
    // The map ties id and sender to a place in the inbox. With two devices, the first to read adds
    // the entry at the current end, and the second finds that place and adds only its number, so
    // `devices` grows from {0} to {0, 1}.
    const auto [position, added] =
        receiver.inbox_positions.try_emplace({id, sender.String()}, receiver.inbox.size());
    if (added) {
      first = true;
      JID where = chat.ToNonAD();
      // A copy between the account's own devices comes from the account itself, so its "from" does
      // not tell the chat; "recipient" does, where Route has set it.
      if (!group && where == user) where = AttrGetter(stanza).OptionalJIDOrEmpty("recipient");
      // A copy from another device of the same account names its chat inside; a note to the
      // account's own chat has no "recipient" at all.
      if (!group && where.IsEmpty() && message->has_devicesentmessage()) {
        where = tamsel::ParseJID(message->devicesentmessage().destinationjid())
                    .value_or(JID())
                    .ToNonAD();
      }
      // The members are initialised in order, so TextOf reads the message before the last member
      // moves it away.
      receiver.inbox.push_back(
          {.id = id,
           .from = sender,
           .chat = where,
           .text = TextOf(*message),
           .message = std::make_shared<const WAWebProtobufsE2E::Message>(std::move(*message))});
    }
    receiver.inbox[position->second].devices.push_back(device.jid().device);
    changed_.notify_all();
  }
  // The recipient's delivery receipt, once per user, to the device that sent the message.
  if (first && user != account_ && sender.ToNonAD() == account_) {
    // Only the first of a user's devices to read the message gets here, and only for messages that
    // the account sent to others. In a group the receipt comes from the group and names the reader
    // in "participant".
    AttrMap receipt{{"id", id}, {"t", Now()}, {"from", group ? chat : user}};
    if (group) receipt.emplace("participant", user);
    DeliverReceipt(sender, MakeNode("receipt", std::move(receipt)));
  }
}

// Encrypts a kept message again for a device that could not read it, under the same id. Messages
// sent by contacts or the phone through SendMessage are answered here; those from the account's
// linked devices are passed on to the device that sent them.
void Network::OnRetry(const JID& device, const Node& receipt) {
  const std::string id = AttrText(receipt, "id");
  const JID participant = AttrGetter(receipt).OptionalJIDOrEmpty("participant");
  // In a group the receipt goes to the group and names the author in "participant"; elsewhere the
  // author is the "to". Either may be a LID, while sent_ holds phone number JIDs.
  const JID sender = PhoneNumberOf(
      participant.IsEmpty() ? AttrGetter(receipt).OptionalJIDOrEmpty("to") : participant);
  std::optional<Sent> sent;
  PeerDevice* peer = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // The author has to match as well as the id, so that a contact's message is not sent in answer
    // to a request about someone else's.
    if (const auto found = sent_.find(id);
        found != sent_.end() && found->second.sender.ToNonAD() == sender.ToNonAD()) {
      sent = found->second;
      peer = UserLocked(sent->sender.user).devices.at(sent->sender.device).get();
    }
  }
  if (!sent) {
    // Between the account's own devices the sender answers; the service only passes it on.
    if (sender.ToNonAD() == account_ && sender != device) {
      Node forwarded = receipt;
      // The receiving device must see who asks, so the asking device becomes the "from" in place
      // of the old address.
      forwarded.attrs.erase("to");
      forwarded.attrs.insert_or_assign("from", device);
      Deliver(sender, std::move(forwarded));
    }
    return;
  }
  Result<PublishedKeys> keys = PublishedKeys::FromRetry(receipt);
  std::optional<signal::PreKeyBundle> bundle;
  // Keys sent along with the receipt let the sender start a new session. Without usable keys
  // Encrypt gets no bundle and has to work with the session it has.
  if (keys) bundle = keys->TakeBundle(device);
  Result<Node> enc =
      peer->Encrypt({}, device, ToBytes(sent->plaintext), bundle ? &*bundle : nullptr);
  if (!enc) return;
  const std::string count = AttrText(receipt.GetChildByTag({"retry"}), "count");
  // The count is given back on the new ciphertext, so the client can tell which attempt it
  // answers.
  if (!count.empty()) enc->attrs.insert_or_assign("count", count);
  Deliver(
      device,
      MakeNode("message",
               {{"from", NamedAs(sent->sender)}, {"id", id}, {"t", Now()}, {"type", sent->type}},
               std::vector<Node>{std::move(*enc)}));
}

// Checks that a contact may write to a chat and collects the devices to encrypt for. The contact
// writes from its device 0. In a group its other devices are among the recipients, but the writing
// device is not. The pointer returned outlives the lock.
Result<std::pair<PeerDevice*, std::vector<JID>>> Network::SenderAndRecipients(std::string_view from,
                                                                              const JID& chat) {
  if (!IsPhoneDigits(from)) return Fail("a contact is a phone number's digits, not \"{}\"", from);
  if (from == account_.user) return Fail("{} is the account itself", from);
  const std::lock_guard lock(mutex_);
  PeerDevice* device = UserLocked(std::string(from)).devices.at(0).get();
  std::vector<JID> recipients;
  if (chat.server != tamsel::kGroupServer) {
    recipients = DevicesLocked(chat);
  } else {
    const auto group = groups_.find(chat);
    if (group == groups_.end()) return Fail("no group {}", chat);
    const std::vector<JID>& members = group->second.members;
    // Members are kept without device numbers, so the sending device's JID is reduced to its user
    // before the search.
    if (std::ranges::find(members, device->jid().ToNonAD()) == members.end()) {
      return Fail("{} is no member of {}", from, chat);
    }
    for (const JID& member : members) {
      for (JID& each : DevicesLocked(member)) {
        if (each != device->jid()) recipients.push_back(std::move(each));
      }
    }
  }
  return std::pair{device, std::move(recipients)};
}

// Keeps a sent message for OnRetry and OnMediaRetry, up to kKeptSent of them; one more pushes out
// the oldest. SendMessage and SendFromPhone call it before Route, so that even an immediate
// request to resend finds the message.
void Network::KeepSent(const std::string& id, Sent sent) {
  const std::lock_guard lock(mutex_);
  sent_[id] = std::move(sent);
  sent_order_.push_back(id);
  if (sent_order_.size() > kKeptSent) {
    sent_.erase(sent_order_.front());
    sent_order_.pop_front();
  }
}

// Gives the keys to start a session with a device, be it simulated or linked. For a linked device
// this call uses up a one-time key, so it is made only when a bundle is really wanted. The caller
// must hold mutex_.
std::optional<PublishedKeys> Network::PublishedLocked(const JID& device) {
  if (device.server != tamsel::kUserServer || !IsPhoneDigits(device.user)) return std::nullopt;
  User& owner = UserLocked(device.user);
  if (const auto peer = owner.devices.find(device.device); peer != owner.devices.end()) {
    return peer->second->Publish();
  }
  if (const auto linked = linked_.find(device); linked != linked_.end() && linked->second.keys) {
    // The next one-time key leaves the store, as the service hands each out once.
    PublishedKeys& stored = *linked->second.keys;
    PublishedKeys keys{.registration_id = stored.registration_id,
                       .identity = stored.identity,
                       .signed_pre_key = stored.signed_pre_key};
    // With three keys stored, the first is handed out and two stay. With none left the answer
    // still holds the identity and the signed key, just no one-time key.
    if (!stored.one_time.empty()) {
      keys.one_time.push_back(stored.one_time.front());
      stored.one_time.pop_front();
    }
    return keys;
  }
  return std::nullopt;
}

// Encrypts the same plaintext once per recipient and wraps each result in a "to" node, the form
// that Route reads. The first failure ends the whole call, so no partial list is sent.
Result<std::vector<Node>> Network::EncryptFor(const Context& ctx, PeerDevice& device,
                                              const std::vector<JID>& recipients,
                                              ByteView plaintext) {
  std::vector<Node> participants;
  for (const JID& recipient : recipients) {
    if (recipient == device.jid()) continue;  // a device has no session with itself
    std::optional<signal::PreKeyBundle> bundle;
    // Keys are fetched only where no session exists yet, since each fetch would cost a linked
    // device one of its one-time keys. The lock ends before Encrypt runs.
    if (!device.HasSession(recipient)) {
      const std::lock_guard lock(mutex_);
      if (std::optional<PublishedKeys> keys = PublishedLocked(recipient)) {
        bundle = keys->TakeBundle(recipient);
      }
    }
    TRY_ASSIGN(Node enc, device.Encrypt(ctx, recipient, plaintext, bundle ? &*bundle : nullptr));
    participants.push_back(MakeNode("to", {{"jid", recipient}}, std::vector<Node>{std::move(enc)}));
  }
  return participants;
}

Result<std::string> Network::SendText(const Context& ctx, std::string_view from,
                                      std::string_view text) {
  // SendMessage would accept the account here and send as its phone, so the account is refused
  // before the call.
  if (from == account_.user) return Fail("{} is the account itself", from);
  WAWebProtobufsE2E::Message message;
  message.set_conversation(std::string(text));
  return SendMessage(ctx, from, message);
}

// Sends as a contact to the account, or as the phone to its own linked devices when `from` is the
// account's number. The message is encoded once, and that same text is encrypted for each device
// and kept for a retry.
Result<std::string> Network::SendMessage(const Context& ctx, std::string_view from,
                                         const WAWebProtobufsE2E::Message& message,
                                         std::optional<std::string> given_id) {
  if (from == account_.user) {
    if (given_id) return Fail("the phone's messages take ids of their own");
    return SendFromPhone(ctx, message);
  }
  TRY_ASSIGN(auto sender, SenderAndRecipients(from, account_));
  auto& [device, recipients] = sender;
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  std::string id = given_id ? std::move(*given_id) : tamsel::GenerateMessageID(device->jid());
  const std::string type = tamsel::GetTypeFromMessage(message);
  // Kept before encryption and routing, as Route may deliver the message at once and the client's
  // retry could come back before this method returns.
  KeepSent(id, {.sender = device->jid(), .type = type, .plaintext = plaintext});
  TRY_ASSIGN(std::vector<Node> participants,
             EncryptFor(ctx, *device, recipients, ToBytes(plaintext)));
  Route(ctx, device->jid(),
        MakeNode("message", {{"id", id}, {"to", account_}, {"type", type}},
                 std::vector<Node>{MakeNode("participants", {}, std::move(participants))}));
  return id;
}

// Sends from the phone to the account's linked devices only, marked as category "peer". If no
// device is linked yet, the list of participants is empty and the call still returns an id.
Result<std::string> Network::SendFromPhone(const Context& ctx,
                                           const WAWebProtobufsE2E::Message& message) {
  PeerDevice* phone = nullptr;
  std::vector<JID> recipients;
  {
    const std::lock_guard lock(mutex_);
    phone = users_.at(account_.user)->devices.at(0).get();
    for (JID& device : DevicesLocked(account_)) {
      if (device != phone->jid()) recipients.push_back(std::move(device));
    }
  }
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  std::string id = tamsel::GenerateMessageID(phone->jid());
  KeepSent(id, {.sender = phone->jid(), .type = "text", .plaintext = plaintext});
  TRY_ASSIGN(std::vector<Node> participants,
             EncryptFor(ctx, *phone, recipients, ToBytes(plaintext)));
  Route(ctx, phone->jid(),
        MakeNode("message",
                 {{"id", id}, {"to", account_}, {"type", Text("text")}, {"category", Text("peer")}},
                 std::vector<Node>{MakeNode("participants", {}, std::move(participants))}));
  return id;
}

// Sends as a contact to a group: the text once under the sender key, and the key itself to each
// device inside its own session. Route joins both in one copy.
Result<std::string> Network::SendGroupText(const Context& ctx, std::string_view from,
                                           const JID& group, std::string_view text) {
  TRY_ASSIGN(auto sender, SenderAndRecipients(from, group));
  auto& [device, recipients] = sender;
  WAWebProtobufsE2E::Message message;
  message.set_conversation(std::string(text));
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  // Comes first, because the result also holds the distribution that the announcement below has to
  // carry.
  TRY_ASSIGN(PeerDevice::GroupCiphertext sealed,
             device->EncryptGroup(ctx, group, ToBytes(plaintext)));
  // Every member device gets the announcement of the sender key inside its session.
  WAWebProtobufsE2E::Message announcement;
  announcement.mutable_senderkeydistributionmessage()->set_groupid(group.String());
  announcement.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      ToString(sealed.distribution));
  TRY_ASSIGN(const std::string distribution, tamsel::Encode(announcement));
  TRY_ASSIGN(std::vector<Node> participants,
             EncryptFor(ctx, *device, recipients, ToBytes(distribution)));
  std::string id = tamsel::GenerateMessageID(device->jid());
  Route(ctx, device->jid(),
        MakeNode("message",
                 {{"id", id}, {"to", group}, {"type", tamsel::GetTypeFromMessage(message)}},
                 std::vector<Node>{MakeNode("participants", {}, std::move(participants)),
                                   std::move(sealed.enc)}));
  return id;
}

// Returns a copy, which later messages do not change. Unlike UserLocked it does not create the
// user: an unknown one simply has an empty inbox.
std::vector<Network::InboxEntry> Network::Inbox(std::string_view user) const {
  const std::lock_guard lock(mutex_);
  const auto found = users_.find(user);
  return found == users_.end() ? std::vector<InboxEntry>{} : found->second->inbox;
}

// Counts the user's simulated devices, so for the account just its phone. With devices 0 and 1, an
// entry read by {0} is not done and one read by {0, 1} is. The sending device is excused, since
// Route gives it no copy.
bool Network::ReadByAll(const User& user, const InboxEntry& entry) {
  return std::ranges::all_of(user.devices, [&](const auto& device) {
    return device.second->jid() == entry.from ||
           std::ranges::find(entry.devices, device.first) != entry.devices.end();
  });
}

// Runs `find` under the lock, at the start and after changes, until it points to an entry. An
// error from the wait, as when the context ends, is returned to the caller.
Result<Network::InboxEntry> Network::WaitEntry(
    const Context& ctx, std::string_view user,
    const std::function<const InboxEntry*(const User&)>& find) const {
  std::unique_lock lock(mutex_);
  std::optional<InboxEntry> entry;
  TRY(ctx.Wait(changed_, lock, [&] {
    const auto found = users_.find(user);
    const InboxEntry* each = found == users_.end() ? nullptr : find(*found->second);
    // Copied while the lock is held: a later push_back may move the inbox, and the pointer would
    // then lead nowhere.
    if (each != nullptr) entry = *each;
    return each != nullptr;
  }));
  return *entry;
}

// Gives the oldest entry with this text, so one that arrived before the call counts at once.
// Entries without text do not match, not even an empty `text`.
Result<Network::InboxEntry> Network::WaitInbox(const Context& ctx, std::string_view user,
                                               std::string_view text) const {
  return WaitEntry(ctx, user, [&](const User& reader) -> const InboxEntry* {
    for (const InboxEntry& each : reader.inbox) {
      if (each.text == text && ReadByAll(reader, each)) return &each;
    }
    return nullptr;
  });
}

Result<Network::InboxEntry> Network::WaitRead(const Context& ctx, std::string_view user,
                                              std::string_view id) const {
  // By the inbox's index, so that a long inbox is not read through at every change.
  return WaitEntry(ctx, user, [&](const User& reader) -> const InboxEntry* {
    // The keys are sorted by id, then by sender, and an empty sender sorts before any other. The
    // search thus starts at the first entry with this id and ends where the id changes; two
    // senders that use the same id are both looked at.
    for (auto position = reader.inbox_positions.lower_bound({std::string(id), ""});
         position != reader.inbox_positions.end() && position->first.first == id; ++position) {
      if (ReadByAll(reader, reader.inbox[position->second])) return &reader.inbox[position->second];
    }
    return nullptr;
  });
}

JID Network::CreateGroup(std::string subject, const std::vector<std::string>& members) {
  const std::lock_guard lock(mutex_);
  Group group{.subject = std::move(subject), .members = {account_}, .created = Now()};
  for (const std::string& member : members) {
    // Entries that are not plain digits are skipped without an error, and so is the account, which
    // is already the first member.
    if (IsPhoneDigits(member) && member != account_.user)
      group.members.push_back(UserLocked(member).jid);
  }
  // The counter is padded to eight digits: 7 gives "120363000000007".
  const JID jid = tamsel::NewJID(fmt::format("1203630{:08}", next_group_++), tamsel::kGroupServer);
  groups_[jid] = std::move(group);
  return jid;
}

std::size_t Network::unacknowledged(const JID& device) const {
  const std::lock_guard lock(mutex_);
  const auto found = linked_.find(device);
  return found == linked_.end() ? 0 : found->second.pending.size();
}

// Oldest first, in the order in which a reconnecting device would get them again.
std::vector<std::string> Network::unacknowledged_ids(const JID& device) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  if (const auto found = linked_.find(device); found != linked_.end()) {
    for (const Pending& pending : found->second.pending) ids.push_back(pending.id);
  }
  return ids;
}

std::vector<JID> Network::linked_devices() const {
  const std::lock_guard lock(mutex_);
  std::vector<JID> devices;
  for (const auto& [jid, linked] : linked_) {
    if (linked.keys) devices.push_back(jid);
  }
  return devices;
}

// Waits for the device's keys, not just its login, so that contacts can encrypt for it when this
// returns. OnKeys wakes the wait. The lock is still held afterwards, so at() finds the entry.
Result<std::shared_ptr<Session>> Network::WaitLinked(const Context& ctx, const JID& device) const {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] {
    const auto found = linked_.find(device);
    return found != linked_.end() && found->second.keys.has_value();
  }));
  return linked_.at(device).session;
}

// Answers which numbers are contacts and which devices they have. Every well-formed number counts
// as one, and asking for its devices creates it.
void Network::OnUsync(Session& session, const Node& iq) {
  const auto [list, found] = iq.GetOptionalChildByTag({"usync", "list"});
  const Node& query = iq.GetChildByTag({"usync", "query"});
  const bool want_devices = query.GetOptionalChildByTag({"devices"}).second;
  const bool want_contact = query.GetOptionalChildByTag({"contact"}).second;
  const bool want_lid = query.GetOptionalChildByTag({"lid"}).second && settings_.contact_lids;
  std::vector<Node> users;
  if (found) {
    const std::lock_guard lock(mutex_);
    for (const Node& user : list->GetChildrenByTag("user")) {
      // A user is asked about by JID, or by a number as typed ("+49...", "49...@c.us").
      JID asked = AttrGetter(user).OptionalJIDOrEmpty("jid").ToNonAD();
      std::string typed;
      if (const auto [contact, by_number] = user.GetOptionalChildByTag({"contact"}); by_number) {
        if (const auto text = contact->BytesContent()) typed = ToString(*text);
        std::string digits = typed.substr(0, typed.find('@'));
        if (digits.starts_with('+')) digits.erase(0, 1);
        asked = IsPhoneDigits(digits) ? UserJID(digits) : JID();
      }
      const JID jid = PhoneNumberOf(asked);
      const bool known = jid.server == tamsel::kUserServer && IsPhoneDigits(jid.user);
      std::vector<Node> answers;
      if (want_contact) {
        // The typed text is given back as it came, so that the client can match the answer to its
        // question.
        answers.push_back(MakeNode("contact", {{"type", Text(known ? "in" : "out")}},
                                   ToBytes(typed.empty() ? jid.String() : typed)));
      }
      if (want_devices && known) {
        std::vector<Node> devices;
        for (const JID& device : DevicesLocked(jid)) {
          devices.push_back(MakeNode("device", {{"id", std::int64_t{device.device}}}));
        }
        answers.push_back(MakeNode(
            "devices", {}, std::vector<Node>{MakeNode("device-list", {}, std::move(devices))}));
      }
      if (want_lid && known && jid != account_) {
        answers.push_back(MakeNode("lid", {{"val", ContactLID(jid.user)}}));
      }
      // An unknown user is reported as "out" if contacts were asked for, and left out of the list
      // otherwise.
      if (!known && !want_contact) continue;
      AttrMap attrs;
      // The answer uses the JID as asked, so a user asked about by LID is not answered under its
      // phone number.
      if (known) attrs.emplace("jid", asked);
      users.push_back(MakeNode("user", std::move(attrs), std::move(answers)));
    }
  }
  const Node& usync = iq.GetChildByTag({"usync"});
  session.Send(IQResult(
      iq, std::vector<Node>{MakeNode("usync", usync.attrs,
                                     std::vector<Node>{MakeNode("list", {}, std::move(users))})}));
}

// Serves three requests about keys: an upload, the count of one-time keys left, and the bundles of
// other devices. The upload is told by its type and the other two by their child; anything else
// gets 501.
void Network::OnKeys(Session& session, const Node& iq) {
  const std::string type = AttrText(iq, "type");
  const std::optional<JID> own = DeviceOf(session);
  if (type == "set") {
    Result<PublishedKeys> upload = PublishedKeys::FromUpload(iq);
    if (!upload) {
      session.Send(IQError(iq, 400, "bad-request"));
      return;
    }
    if (own) {
      const std::lock_guard lock(mutex_);
      std::optional<PublishedKeys>& keys = linked_[*own].keys;
      // A later upload is merged into the stored keys, while the first makes the device count as
      // linked and, through the notification below, ends a WaitLinked.
      if (keys) {
        keys->Merge(std::move(*upload));
      } else {
        keys = std::move(*upload);
      }
      changed_.notify_all();
    }
    session.Send(IQResult(iq));
    return;
  }
  if (iq.GetOptionalChildByTag({"count"}).second) {
    std::int64_t count = 0;
    if (own) {
      const std::lock_guard lock(mutex_);
      if (const auto found = linked_.find(*own); found != linked_.end() && found->second.keys) {
        count = static_cast<std::int64_t>(found->second.keys->one_time.size());
      }
    }
    session.Send(IQResult(iq, std::vector<Node>{MakeNode("count", {{"value", count}})}));
    return;
  }
  const auto [request, found] = iq.GetOptionalChildByTag({"key"});
  if (!found) {
    session.Send(IQError(iq, 501, "feature-not-implemented"));
    return;
  }
  std::vector<Node> bundles;
  for (const Node& user : request->GetChildrenByTag("user")) {
    const JID asked = AttrGetter(user).OptionalJIDOrEmpty("jid");
    const JID device = PhoneNumberOf(asked);
    std::optional<Node> bundle;
    {
      const std::lock_guard lock(mutex_);
      if (std::optional<PublishedKeys> keys = PublishedLocked(device)) {
        // The bundle is named as it was asked for, by LID or by number, though the lookup went by
        // phone number.
        bundle = keys->TakeBundleNode(asked);
      }
    }
    // A device without keys gets an error entry of its own, so the other devices in the same
    // request still get their bundles.
    bundles.push_back(bundle ? std::move(*bundle)
                             : MakeNode("user", {{"jid", asked}},
                                        std::vector<Node>{MakeNode(
                                            "error", {{"code", std::int64_t{404}},
                                                      {"text", Text("item-not-found")}})}));
  }
  session.Send(IQResult(iq, std::vector<Node>{MakeNode("list", {}, std::move(bundles))}));
}

Node Network::GroupNodeLocked(const JID& jid, const Group& group) const {
  std::vector<Node> participants;
  for (const JID& member : group.members) {
    AttrMap attrs{{"jid", member}};
    // The account is shown as owner and creator because CreateGroup puts it into each group as its
    // maker.
    if (member == account_) attrs.emplace("type", Text("superadmin"));
    participants.push_back(MakeNode("participant", std::move(attrs)));
  }
  return MakeNode("group",
                  {{"id", jid.user},
                   {"subject", group.subject},
                   {"s_t", group.created},
                   {"s_o", account_},
                   {"creator", account_},
                   {"creation", group.created},
                   {"size", static_cast<std::int64_t>(group.members.size())}},
                  std::move(participants));
}

void Network::OnGroupQuery(Session& session, const Node& iq) {
  const JID jid = AttrGetter(iq).OptionalJIDOrEmpty("to");
  const std::lock_guard lock(mutex_);
  // A request to the bare group server, with no group named, asks for the whole list; the rest of
  // the method serves a single group.
  if (jid.user.empty() && jid.server == tamsel::kGroupServer &&
      iq.GetOptionalChildByTag({"participating"}).second) {
    // The account's groups: it is a member of every group the sandbox made.
    std::vector<Node> groups;
    groups.reserve(groups_.size());
    for (const auto& [group_jid, group] : groups_)
      groups.push_back(GroupNodeLocked(group_jid, group));
    session.Send(IQResult(iq, std::vector<Node>{MakeNode("groups", {}, std::move(groups))}));
    return;
  }
  const auto found = groups_.find(jid);
  if (found == groups_.end() || !iq.GetOptionalChildByTag({"query"}).second) {
    // A group that does not exist gives 404, even if the request is of an unsupported kind; 501 is
    // left for existing groups asked something other than "query".
    session.Send(IQError(iq, found == groups_.end() ? 404 : 501,
                         found == groups_.end() ? "item-not-found" : "feature-not-implemented"));
    return;
  }
  session.Send(IQResult(iq, std::vector<Node>{GroupNodeLocked(jid, found->second)}));
}

}  // namespace ostrel::sandbox
