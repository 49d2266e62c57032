#pragma once

// The devices of the sandbox's own users (contacts, and the account's phone): each keeps its
// Signal state in memory for as long as the sandbox runs, publishes a pre-key bundle as a device
// does, and encrypts and decrypts with the client's own Signal layer, so that what a linked
// client sends them is really read and what they send is really encrypted.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/types/jid.h"
#include "testing/sandbox/sandbox.h"

namespace ostrel::sandbox {

using tamsel::JID;
using tamsel::Node;

// What a device publishes for others to start sessions with it; handed out one one-time key per
// request while any are left, as the service does.
struct PublishedKeys {
  std::uint32_t registration_id = 0;
  ByteArray<32> identity{};
  tamsel::PreKey signed_pre_key;
  std::deque<tamsel::PreKey> one_time;  // public halves only

  // Reads an upload: "registration", "identity", the "list" of "key" nodes and the "skey".
  static Result<PublishedKeys> FromUpload(const Node& iq);
  // Reads the keys that a retry receipt brings: its "registration", and in its "keys" the
  // "identity", one "key" and the "skey".
  static Result<PublishedKeys> FromRetry(const Node& receipt);
  // Adds the keys of another upload of the same device.
  void Merge(PublishedKeys&& upload);
  // The "user" node of a key answer for `device`; takes one one-time key when any is left.
  Node TakeBundleNode(const JID& device);
  // The same as the Signal layer takes it, for starting a session with the device here.
  signal::PreKeyBundle TakeBundle(const JID& device);
};

// What `device` last uploaded on `session`, for a device of the sandbox that starts a session with
// it without the network's key answers: the signed pre-key alone, so that no one-time key is
// taken that the network may hand out as well.
Result<signal::PreKeyBundle> UploadedBundle(const Session& session, const JID& device);

class PeerDevice {
 public:
  // `identity` is the device's long-term key: the account's phone uses the one it signs with.
  explicit PeerDevice(JID jid, tamsel::KeyPair identity = tamsel::NewKeyPair());
  PeerDevice(const PeerDevice&) = delete;
  PeerDevice& operator=(const PeerDevice&) = delete;

  const JID& jid() const { return jid_; }

  // What a key request for this device gets: the published keys with one fresh one-time key.
  PublishedKeys Publish();

  // An "enc" node of the padded `plaintext` for `recipient`. With `bundle` a new session is
  // started from it first, replacing any; without, the device must have a session already.
  // Version 3, a message-application payload, goes unpadded.
  Result<Node> Encrypt(const Context& ctx, const JID& recipient, ByteView plaintext,
                       const signal::PreKeyBundle* bundle, int version = 2);
  bool HasSession(const JID& remote);

  // The unpadded plaintext of a "pkmsg" or "msg" node from `sender`; a version-3 one as it came.
  // The same node read again (two parts of the service look at one message) gives the same
  // plaintext.
  Result<Bytes> Decrypt(const Context& ctx, const JID& sender, const Node& enc);
  // Keeps the sender key that `sender` announced for `group`.
  Result<void> ProcessDistribution(const Context& ctx, const JID& group, const JID& sender,
                                   ByteView distribution);
  // An "skmsg" node of the padded `plaintext` in `group`, under this device's sender key, and
  // that key's distribution message, which the members must have processed first.
  struct GroupCiphertext {
    Bytes distribution;
    Node enc;
  };
  Result<GroupCiphertext> EncryptGroup(const Context& ctx, const JID& group, ByteView plaintext);
  // The unpadded plaintext of an "skmsg" node from `sender` in `group`.
  Result<Bytes> DecryptGroup(const Context& ctx, const JID& group, const JID& sender,
                             const Node& enc);

 private:
  const JID jid_;
  const tamsel::KeyPair identity_;
  const std::uint32_t registration_id_;
  const tamsel::PreKey signed_pre_key_;

  std::mutex mutex_;  // one operation at a time: a ratchet step is a load and a store
  signal::MemoryStore store_;
  std::uint32_t next_pre_key_id_ = 1;  // guarded by mutex_
  // The latest plaintexts by sender and ciphertext, oldest first; a few are enough.
  std::deque<std::pair<std::string, Bytes>> read_;  // guarded by mutex_
};

}  // namespace ostrel::sandbox
