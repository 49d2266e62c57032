#include "testing/sandbox/peer_device.h"

#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;

signal::Address AddressOf(const JID& device) {
  return {.name = device.SignalAddressUser(), .device_id = device.Device};
}

// The last pre-key upload of the client on `session`, as a bundle without a one-time key: each
// peer device then starts its own session from the signed pre-key alone, and none uses up a key
// that another is about to use.
Result<signal::PreKeyBundle> UploadedBundle(const Session& session, const JID& to) {
  const std::vector<Node> received = session.Received();
  for (auto node = received.rbegin(); node != received.rend(); ++node) {
    tamsel::AttrUtility attrs = tamsel::AttrGetter(*node);
    if (node->Tag != "iq" || attrs.OptionalString("xmlns") != "encrypt" ||
        attrs.OptionalString("type") != "set") {
      continue;
    }
    TRY_ASSIGN(const tamsel::PreKeyBundle bundle, tamsel::NodeToPreKeyBundle(to.Device, *node));
    return tamsel::ToSignalBundle(bundle);
  }
  return Fail("{} uploaded no pre-keys on this session", to);
}

Node MessageNode(tamsel::AttrMap attrs, std::vector<Node> encrypted) {
  attrs.emplace("t", SystemClock().Now().Unix());
  attrs.emplace("type", std::string("text"));
  return MakeNode("message", std::move(attrs), std::move(encrypted));
}

}  // namespace

PeerDevice::PeerDevice(JID address)
    : address_(std::move(address)), store_(signal::KeyPair::Generate(), 1 + RandomBelow(16'380)) {}

Result<Node> PeerDevice::Encrypt(const Context& ctx, const Session& session, const JID& to,
                                 const WAWebProtobufsE2E::Message& message) {
  const signal::Address address = AddressOf(to);
  TRY_ASSIGN(const bool known, store_.ContainsSession(ctx, address));
  if (!known) {
    TRY_ASSIGN(const signal::PreKeyBundle bundle, UploadedBundle(session, to));
    TRY(signal::SessionBuilder(store_, address).Process(ctx, bundle));
  }
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  TRY_ASSIGN(const signal::CiphertextMessage ciphertext,
             signal::SessionCipher(store_, address).Encrypt(ctx, tamsel::PadMessage(plaintext)));
  const bool prekey = ciphertext.type == signal::MessageType::kPreKey;
  return MakeNode("enc", {{"v", std::string("2")}, {"type", std::string(prekey ? "pkmsg" : "msg")}},
                  ciphertext.serialized);
}

Result<Node> PeerDevice::DirectMessage(const Context& ctx, const Session& session, const JID& to,
                                       const WAWebProtobufsE2E::Message& message,
                                       const std::string& id, const tamsel::AttrMap& extra) {
  const std::lock_guard lock(mutex_);
  TRY_ASSIGN(Node enc, Encrypt(ctx, session, to, message));
  tamsel::AttrMap attrs = extra;
  attrs.insert_or_assign("from", address_);
  attrs.insert_or_assign("id", id);
  return MessageNode(std::move(attrs), {std::move(enc)});
}

Result<Node> PeerDevice::GroupMessage(const Context& ctx, const Session& session, const JID& to,
                                      const JID& group, const WAWebProtobufsE2E::Message& message,
                                      const std::string& id) {
  const std::lock_guard lock(mutex_);
  const signal::SenderKeyName name{.group_id = group.String(), .sender = AddressOf(address_)};
  std::vector<Node> encrypted;
  const std::string announcement = group.String() + " " + to.String();
  if (!announced_.contains(announcement)) {
    TRY_ASSIGN(const signal::SenderKeyDistributionMessage created,
               signal::GroupSessionBuilder(store_).Create(ctx, name));
    WAWebProtobufsE2E::Message distribution;
    distribution.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    distribution.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        ToString(created.serialized()));
    TRY_ASSIGN(Node enc, Encrypt(ctx, session, to, distribution));
    encrypted.push_back(std::move(enc));
    announced_.insert(announcement);
  }
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  TRY_ASSIGN(const Bytes ciphertext,
             signal::GroupCipher(store_, name).Encrypt(ctx, tamsel::PadMessage(plaintext)));
  encrypted.push_back(
      MakeNode("enc", {{"v", std::string("2")}, {"type", std::string("skmsg")}}, ciphertext));
  return MessageNode({{"from", group}, {"participant", address_}, {"id", id}},
                     std::move(encrypted));
}

}  // namespace ostrel::sandbox
