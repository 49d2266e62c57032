/*
 * Does the Signal work of the sandbox's own devices. PublishedKeys reads keys from an upload or a
 * retry receipt and hands them out as a node or as a PreKeyBundle; PeerDevice starts sessions from
 * such bundles and encrypts and decrypts direct and group messages with its store. A first
 * Encrypt() needs a bundle unless a received pre-key message has already set up the session, and
 * DecryptGroup() needs the sender's distribution processed before it. The store, the key counter
 * and the remembered plaintexts share one non-recursive mutex, so the locking methods must not
 * call each other.
 */
#include "testing/sandbox/peer_device.h"

#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/messages.h"
#include "tamsel/signal/session_cipher.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;

signal::Address AddressOf(const JID& device) {
  return {.name = device.SignalAddressUser(), .device_id = device.device};
}

// Keyed by sending device, not by user: two devices of one contact have separate sender keys in
// the same group. ProcessDistribution() and DecryptGroup() meet at a key by building the same
// name.
signal::SenderKeyName SenderKeyOf(const JID& group, const JID& sender) {
  return {.group_id = group.String(), .sender = AddressOf(sender)};
}

signal::KeyPair ToSignal(const tamsel::KeyPair& pair) {
  return {.public_key = signal::PublicKey(pair.pub), .private_key = pair.priv};
}

Result<ByteView> Ciphertext(const Node& enc) {
  const auto bytes = enc.BytesContent();
  if (!bytes) return Fail("the enc element has no bytes");
  return *bytes;
}

}  // namespace

namespace {

// The registration id beside `keys`, their identity and signed pre-key, and the one-time keys
// among `one_time`.
Result<PublishedKeys> ReadKeys(const Node& registration_holder, const Node& keys,
                               const std::vector<Node>& one_time) {
  // The registration id has a parameter of its own because its place differs: an upload keeps it
  // beside the keys in the iq, a retry receipt outside its "keys" element.
  PublishedKeys read;
  const auto [registration_node, has_registration] =
      registration_holder.GetOptionalChildByTag({"registration"});
  const auto [identity_node, has_identity] = keys.GetOptionalChildByTag({"identity"});
  const auto registration = has_registration ? registration_node->BytesContent() : std::nullopt;
  const auto identity = has_identity ? identity_node->BytesContent() : std::nullopt;
  // The lengths are checked before the conversions below rely on them: four bytes fill the uint32,
  // so 00 00 01 02 reads as 258, and the result of ToArray<32> is dereferenced without a further
  // check.
  if (!registration || registration->size() != 4) return Fail("keys without registration id");
  if (!identity || identity->size() != 32) return Fail("keys without identity key");
  read.registration_id = static_cast<std::uint32_t>(ReadBigEndian(*registration));
  read.identity = *ToArray<32>(*identity);
  TRY_ASSIGN_PREFIX(read.signed_pre_key, tamsel::NodeToPreKey(keys.GetChildByTag({"skey"})),
                    "bad signed pre-key");
  for (const Node& key : one_time) {
    // FromRetry() passes all children of "keys", so the identity and the signed pre-key come
    // through this loop too and are skipped by their tags.
    if (key.tag != "key") continue;
    TRY_ASSIGN_PREFIX(tamsel::PreKey pre_key, tamsel::NodeToPreKey(key), "bad pre-key");
    read.one_time.push_back(pre_key);
  }
  return read;
}

}  // namespace

Result<PublishedKeys> PublishedKeys::FromUpload(const Node& iq) {
  return ReadKeys(iq, iq, iq.GetChildByTag({"list"}).GetChildren());
}

Result<PublishedKeys> PublishedKeys::FromRetry(const Node& receipt) {
  const auto [keys, found] = receipt.GetOptionalChildByTag({"keys"});
  if (!found) return Fail("the retry receipt brings no keys");
  return ReadKeys(receipt, *keys, keys->GetChildren());
}

// The newest registration id, identity and signed pre-key replace the old ones, while one-time
// keys go to the back, so those uploaded earlier are handed out first.
void PublishedKeys::Merge(PublishedKeys&& upload) {
  registration_id = upload.registration_id;
  identity = upload.identity;
  signed_pre_key = upload.signed_pre_key;
  one_time.insert(one_time.end(), upload.one_time.begin(), upload.one_time.end());
}

Node PublishedKeys::TakeBundleNode(const JID& device) {
  std::vector<Node> children{
      MakeNode("registration", {}, ToBytes(BigEndian<4>(registration_id))),
      MakeNode("type", {}, Bytes{tamsel::kDjbKeyType}),
      MakeNode("identity", {}, ToBytes(identity)),
  };
  // The key is removed as it is handed out, here and in TakeBundle(), so it goes to one requester.
  // With none left the bundle carries the signed pre-key alone, which is still enough to start a
  // session.
  if (!one_time.empty()) {
    children.push_back(tamsel::PreKeyToNode(one_time.front()));
    one_time.pop_front();
  }
  children.push_back(tamsel::PreKeyToNode(signed_pre_key));
  return MakeNode("user", {{"jid", device}}, std::move(children));
}

signal::PreKeyBundle PublishedKeys::TakeBundle(const JID& device) {
  signal::PreKeyBundle bundle{
      .registration_id = registration_id,
      .device_id = device.device,
      .signed_pre_key_id = signed_pre_key.key_id,
      .signed_pre_key = signal::PublicKey(signed_pre_key.pair.pub),
      .signed_pre_key_signature =
          signed_pre_key.signature ? ToBytes(*signed_pre_key.signature) : Bytes(),
      .identity_key = signal::PublicKey(identity),
  };
  if (!one_time.empty()) {
    bundle.pre_key_id = one_time.front().key_id;
    bundle.pre_key = signal::PublicKey(one_time.front().pair.pub);
    one_time.pop_front();
  }
  return bundle;
}

PeerDevice::PeerDevice(JID jid, tamsel::KeyPair identity)
    : jid_(std::move(jid)),
      identity_(identity),
      registration_id_(1 + RandomBelow(16380)),
      signed_pre_key_(tamsel::CreateSignedPreKey(identity_, 1)),
      store_(ToSignal(identity_), registration_id_) {
  store_.AddSignedPreKey({.id = signed_pre_key_.key_id,
                          .key_pair = ToSignal(signed_pre_key_.pair),
                          .signature = *signed_pre_key_.signature});
}

// Each call makes a new one-time key, numbered 1, 2, 3 and so on. It is in the store before the
// caller learns of it, so a message that uses it finds its private half here.
PublishedKeys PeerDevice::Publish() {
  const tamsel::KeyPair pair = tamsel::NewKeyPair();
  std::uint32_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    id = next_pre_key_id_++;
    store_.AddPreKey({.id = id, .key_pair = ToSignal(pair)});
  }
  PublishedKeys keys{.registration_id = registration_id_,
                     .identity = identity_.pub,
                     .signed_pre_key = signed_pre_key_,
                     .one_time = {tamsel::PreKey{.pair = {.pub = pair.pub}, .key_id = id}}};
  // Clears the private half in the outgoing copy; signed_pre_key_ and the store keep theirs.
  keys.signed_pre_key.pair.priv = {};
  return keys;
}

Result<Node> PeerDevice::Encrypt(const Context& ctx, const JID& recipient, ByteView plaintext,
                                 const signal::PreKeyBundle* bundle, int version) {
  // Held from the session check to the end of the encryption, so that two calls cannot encrypt
  // from the same ratchet state.
  const std::lock_guard lock(mutex_);
  const signal::Address address = AddressOf(recipient);
  if (bundle != nullptr) {
    TRY(signal::SessionBuilder(store_, address).Process(ctx, *bundle));
  } else {
    TRY_ASSIGN(const bool has_session, store_.ContainsSession(ctx, address));
    if (!has_session) return Fail("no session with {} and no bundle", recipient);
  }
  const Bytes padded =
      version == 3 ? Bytes(plaintext.begin(), plaintext.end()) : tamsel::PadMessage(plaintext);
  TRY_ASSIGN(const signal::CiphertextMessage sealed,
             signal::SessionCipher(store_, address).Encrypt(ctx, padded));
  const bool prekey = sealed.type == signal::MessageType::kPreKey;
  return MakeNode("enc",
                  {{"v", std::to_string(version)}, {"type", std::string(prekey ? "pkmsg" : "msg")}},
                  sealed.serialized);
}

bool PeerDevice::HasSession(const JID& remote) {
  const std::lock_guard lock(mutex_);
  return store_.ContainsSession({}, AddressOf(remote)).value_or(false);
}

Result<Bytes> PeerDevice::Decrypt(const Context& ctx, const JID& sender, const Node& enc) {
  TRY_ASSIGN(const ByteView bytes, Ciphertext(enc));
  const std::string type = tamsel::AttrGetter(enc).OptionalString("type");
  const std::string key = fmt::format("{} {} {}", sender.String(), type, ToString(bytes));
  const std::lock_guard lock(mutex_);
  // The first decryption uses up the ratchet's message key, so a second read of the same node
  // would fail in the cipher; it is answered from here instead. The key includes sender and type,
  // so equal bytes from another device do not match.
  for (const auto& [seen, plaintext] : read_) {
    if (seen == key) return plaintext;
  }
  signal::SessionCipher cipher(store_, AddressOf(sender));
  // The failure stands until a branch replaces it, so a type such as "skmsg" leaves at the TRY
  // below.
  Result<Bytes> plaintext = Fail("unknown message type \"{}\"", type);
  if (type == "pkmsg") {
    TRY_ASSIGN(const signal::PreKeySignalMessage message,
               signal::PreKeySignalMessage::Parse(bytes));
    plaintext = cipher.Decrypt(ctx, message);
  } else if (type == "msg") {
    TRY_ASSIGN(const signal::SignalMessage message, signal::SignalMessage::Parse(bytes));
    plaintext = cipher.Decrypt(ctx, message);
  }
  TRY(plaintext);
  // A message-application transport ("v" 3) carries its padding inside.
  const std::string version = tamsel::AttrGetter(enc).OptionalString("v");
  TRY_ASSIGN(Bytes unpadded, tamsel::UnpadMessage(*plaintext, version == "3" ? 3 : 2));
  constexpr std::size_t kRemembered = 16;
  // At 16 entries the oldest makes room for the new one. A read that failed has returned before
  // this point, so it is not remembered and is tried afresh next time.
  if (read_.size() >= kRemembered) read_.pop_front();
  read_.emplace_back(key, unpadded);
  return unpadded;
}

Result<void> PeerDevice::ProcessDistribution(const Context& ctx, const JID& group,
                                             const JID& sender, ByteView distribution) {
  TRY_ASSIGN(const signal::SenderKeyDistributionMessage message,
             signal::SenderKeyDistributionMessage::Parse(distribution));
  const std::lock_guard lock(mutex_);
  return signal::GroupSessionBuilder(store_).Process(ctx, SenderKeyOf(group, sender), message);
}

Result<signal::PreKeyBundle> UploadedBundle(const Session& session, const JID& device) {
  const std::vector<Node> received = session.Received();
  // Newest first, so the latest upload wins. If that one cannot be read, the error is returned and
  // no older upload is tried.
  for (auto node = received.rbegin(); node != received.rend(); ++node) {
    tamsel::AttrUtility attrs = tamsel::AttrGetter(*node);
    if (node->tag != "iq" || attrs.OptionalString("xmlns") != "encrypt" ||
        attrs.OptionalString("type") != "set") {
      continue;
    }
    TRY_ASSIGN(PublishedKeys keys, PublishedKeys::FromUpload(*node));
    keys.one_time.clear();
    return keys.TakeBundle(device);
  }
  return Fail("{} uploaded no pre-keys on this session", device);
}

Result<PeerDevice::GroupCiphertext> PeerDevice::EncryptGroup(const Context& ctx, const JID& group,
                                                             ByteView plaintext) {
  const signal::SenderKeyName name = SenderKeyOf(group, jid_);
  const std::lock_guard lock(mutex_);
  // Created before the encryption, because that moves the chain on: a distribution message taken
  // afterwards would start past this message, and members who first learn the key from it could
  // not read it.
  TRY_ASSIGN(const signal::SenderKeyDistributionMessage created,
             signal::GroupSessionBuilder(store_).Create(ctx, name));
  TRY_ASSIGN(const Bytes sealed,
             signal::GroupCipher(store_, name).Encrypt(ctx, tamsel::PadMessage(plaintext)));
  return GroupCiphertext{
      .distribution = created.serialized(),
      .enc = MakeNode("enc", {{"v", std::string("2")}, {"type", std::string("skmsg")}}, sealed)};
}

// Keeps no plaintexts as Decrypt() does, so a node is to be read once per device. Unpadding as
// version 2 matches what EncryptGroup() sends.
Result<Bytes> PeerDevice::DecryptGroup(const Context& ctx, const JID& group, const JID& sender,
                                       const Node& enc) {
  TRY_ASSIGN(const ByteView bytes, Ciphertext(enc));
  TRY_ASSIGN(const signal::SenderKeyMessage message, signal::SenderKeyMessage::Parse(bytes));
  const std::lock_guard lock(mutex_);
  TRY_ASSIGN(const Bytes plaintext,
             signal::GroupCipher(store_, SenderKeyOf(group, sender)).Decrypt(ctx, message));
  return tamsel::UnpadMessage(plaintext, 2);
}

}  // namespace ostrel::sandbox
