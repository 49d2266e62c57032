#pragma once

// The protocol's four wire messages. Each starts with a version byte, the message version in the
// high half and the current version in the low half, then a small Protocol Buffers record; a
// normal message ends with an 8-byte MAC, a sender-key message with a 64-byte signature.
//
// Parse checks the form only: the MAC and the signature are checked by whoever holds the keys.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/signal/keys.h"

namespace ostrel::signal {

inline constexpr std::uint8_t kProtocolVersion = 3;

// The numbers by which callers tell an encrypted message's kind.
enum class MessageType : int {
  kSignal = 2,
  kPreKey = 3,
  kSenderKey = 4,
  kSenderKeyDistribution = 5,
};

// A normal message of a session.
class SignalMessage {
 public:
  static constexpr std::size_t kMacSize = 8;

  // The message, authenticated with `mac_key` for the two identities.
  static SignalMessage Create(const ByteArray<32>& mac_key, const PublicKey& ratchet_key,
                              std::uint32_t counter, std::uint32_t previous_counter,
                              Bytes ciphertext, const PublicKey& sender_identity,
                              const PublicKey& receiver_identity);
  static Result<SignalMessage> Parse(ByteView serialised);

  bool VerifyMac(const ByteArray<32>& mac_key, const PublicKey& sender_identity,
                 const PublicKey& receiver_identity) const;

  std::uint8_t version() const { return version_; }
  const PublicKey& ratchet_key() const { return ratchet_key_; }
  std::uint32_t counter() const { return counter_; }
  std::uint32_t previous_counter() const { return previous_counter_; }
  const Bytes& ciphertext() const { return ciphertext_; }
  // Version byte, record and MAC, as sent.
  const Bytes& serialized() const { return serialized_; }

 private:
  SignalMessage() = default;

  std::uint8_t version_ = kProtocolVersion;
  PublicKey ratchet_key_;
  std::uint32_t counter_ = 0;
  std::uint32_t previous_counter_ = 0;
  Bytes ciphertext_;
  Bytes serialized_;
};

// The first messages of a session that its initiator sends: a normal message, with what the
// receiver needs to build the session.
class PreKeySignalMessage {
 public:
  static PreKeySignalMessage Create(std::uint32_t registration_id,
                                    std::optional<std::uint32_t> pre_key_id,
                                    std::uint32_t signed_pre_key_id, const PublicKey& base_key,
                                    const PublicKey& identity_key, SignalMessage message);
  static Result<PreKeySignalMessage> Parse(ByteView serialised);

  std::uint8_t version() const { return version_; }
  std::uint32_t registration_id() const { return registration_id_; }
  // Set when the message used a one-time pre-key; 0 is a valid id.
  std::optional<std::uint32_t> pre_key_id() const { return pre_key_id_; }
  std::uint32_t signed_pre_key_id() const { return signed_pre_key_id_; }
  const PublicKey& base_key() const { return base_key_; }
  const PublicKey& identity_key() const { return identity_key_; }
  const SignalMessage& message() const { return message_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  explicit PreKeySignalMessage(SignalMessage message) : message_(std::move(message)) {}

  std::uint8_t version_ = kProtocolVersion;
  std::uint32_t registration_id_ = 0;
  std::optional<std::uint32_t> pre_key_id_;
  std::uint32_t signed_pre_key_id_ = 0;
  PublicKey base_key_;
  PublicKey identity_key_;
  SignalMessage message_;
  Bytes serialized_;
};

// A group message, signed with the sender key's signing key.
class SenderKeyMessage {
 public:
  static constexpr std::size_t kSignatureSize = 64;

  static SenderKeyMessage Create(std::uint32_t key_id, std::uint32_t iteration, Bytes ciphertext,
                                 const PrivateKey& signing_key);
  static Result<SenderKeyMessage> Parse(ByteView serialised);

  bool VerifySignature(const PublicKey& signing_key) const;

  std::uint8_t version() const { return version_; }
  std::uint32_t key_id() const { return key_id_; }
  std::uint32_t iteration() const { return iteration_; }
  const Bytes& ciphertext() const { return ciphertext_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  SenderKeyMessage() = default;

  std::uint8_t version_ = kProtocolVersion;
  std::uint32_t key_id_ = 0;
  std::uint32_t iteration_ = 0;
  Bytes ciphertext_;
  Bytes serialized_;
};

// Announces a sender key to the members of a group, inside a session's encryption.
class SenderKeyDistributionMessage {
 public:
  static SenderKeyDistributionMessage Create(std::uint32_t key_id, std::uint32_t iteration,
                                             const ByteArray<32>& chain_key,
                                             const PublicKey& signing_key);
  static Result<SenderKeyDistributionMessage> Parse(ByteView serialised);

  std::uint32_t key_id() const { return key_id_; }
  std::uint32_t iteration() const { return iteration_; }
  const ByteArray<32>& chain_key() const { return chain_key_; }
  const PublicKey& signing_key() const { return signing_key_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  SenderKeyDistributionMessage() = default;

  std::uint32_t key_id_ = 0;
  std::uint32_t iteration_ = 0;
  ByteArray<32> chain_key_{};
  PublicKey signing_key_;
  Bytes serialized_;
};

}  // namespace ostrel::signal
