#pragma once

// A device that speaks the protocol through Debian's libsignal-protocol-c, an implementation
// independent of ours, so that tests and benchmarks can hold ours against it in either role.
// Its keys and records live in memory. One thread at a time.
//
// Setting up fails by throwing; decryption, which tests expect to fail, returns the error with
// the kind of ours that matches the library's code.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/signal/address.h"
#include "tamsel/signal/keys.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"

namespace ostrel::signal_peer {

class Peer {
 public:
  explicit Peer(std::uint32_t registration_id);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const signal::PublicKey& identity() const;

  // The published keys: the signed pre-key, and a new one-time key of that id if one is asked.
  signal::PreKeyBundle Bundle(std::optional<std::uint32_t> one_time_key_id);
  bool HasPreKey(std::uint32_t id) const;

  void ProcessBundle(const signal::Address& remote, const signal::PreKeyBundle& bundle);
  signal::CiphertextMessage Encrypt(const signal::Address& remote, ByteView plaintext);
  Result<Bytes> Decrypt(const signal::Address& remote, const signal::CiphertextMessage& message);

  // The serialised distribution message of the own sender key.
  Bytes CreateGroupSession(const signal::SenderKeyName& name);
  void ProcessGroupSession(const signal::SenderKeyName& name, ByteView distribution);
  Bytes GroupEncrypt(const signal::SenderKeyName& name, ByteView plaintext);
  Result<Bytes> GroupDecrypt(const signal::SenderKeyName& name, ByteView message);

  Bytes Sign(ByteView message);
  bool Verify(const signal::PublicKey& key, ByteView message, ByteView signature);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::signal_peer
