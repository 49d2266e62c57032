/*
 * Builds and parses the four wire messages. Create fills the fields, writes the version byte and
 * the numbered record into serialized_, then appends the MAC or signature over what has been
 * written so far, if the message has one. Parse goes the other way: ReadVersion checks length and
 * version, Record reads the fields between version byte and trailer, and the input is kept whole
 * in serialized_. VerifyMac and VerifySignature work on those kept bytes, not on a re-encoding, so
 * the check covers exactly what was received.
 */
#include "tamsel/signal/messages.h"

#include "base/digest.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/protobuf.h"

namespace ostrel::signal {
namespace {

// Both halves carry 3: (3 << 4) | 3 = 0x33.
constexpr std::uint8_t kVersionByte = (kProtocolVersion << 4) | kProtocolVersion;

Bytes StartMessage() { return Bytes{kVersionByte}; }

// The message version of a serialised message, which must be the one this library speaks.
Result<std::uint8_t> ReadVersion(ByteView serialised, std::size_t trailer, std::string_view what) {
  // `trailer` is the length of the MAC or signature, 0 where there is none. A signal message thus
  // needs at least 1 + 8 = 9 bytes, which keeps the caller's size - 1 - trailer from wrapping
  // below zero.
  if (serialised.size() < 1 + trailer) {
    return Fail(kErrInvalidMessage, "{} of {} bytes is too short", what, serialised.size());
  }
  // Only the high half is compared: 0x34 passes as version 3, 0x43 is refused as version 4.
  const std::uint8_t version = serialised[0] >> 4;
  if (version != kProtocolVersion) {
    return Fail(kErrInvalidMessage, "{} of version {}, not {}", what, version, kProtocolVersion);
  }
  return version;
}

// The fields of a message's record, with the message's name for errors.
class Record {
 public:
  static Result<Record> Read(ByteView record, std::string_view what) {
    TRY_ASSIGN(protobuf::Fields fields, protobuf::Fields::Read(record));
    return Record(fields, what);
  }

  Result<std::optional<std::uint32_t>> OptionalUint32(std::uint32_t number) const {
    return fields_.Uint32(number);
  }
  Result<std::uint32_t> Uint32(std::uint32_t number, std::string_view name) const {
    TRY_ASSIGN(const std::optional<std::uint32_t> value, fields_.Uint32(number));
    return Required(value, name);
  }
  Result<ByteView> Bytes(std::uint32_t number, std::string_view name) const {
    TRY_ASSIGN(const std::optional<ByteView> value, fields_.Bytes(number));
    return Required(value, name);
  }
  // Wants the 33-byte typed form. A missing field fails with kErrInvalidMessage, a malformed key
  // with the code PublicKey::Decode gives.
  Result<PublicKey> Key(std::uint32_t number, std::string_view name) const {
    TRY_ASSIGN(const ByteView bytes, Bytes(number, name));
    return PublicKey::Decode(bytes);
  }

 private:
  Record(protobuf::Fields fields, std::string_view what) : fields_(fields), what_(what) {}

  template <typename T>
  Result<T> Required(const std::optional<T>& value, std::string_view name) const {
    if (!value) return Fail(kErrInvalidMessage, "{} without {}", what_, name);
    return *value;
  }

  protobuf::Fields fields_;
  // A view, not a copy: the callers pass a static constexpr string, which outlives the Record.
  std::string_view what_;
};

// The order of the identities is part of the input, so a message from one side to the other does
// not verify in the opposite direction. Both keys go in with their type byte, 33 bytes each,
// before the body.
ByteArray<32> ComputeMac(const ByteArray<32>& mac_key, const PublicKey& sender_identity,
                         const PublicKey& receiver_identity, ByteView body) {
  return HmacSha256(mac_key, {sender_identity.Serialize(), receiver_identity.Serialize(), body});
}

}  // namespace

SignalMessage SignalMessage::Create(const ByteArray<32>& mac_key, const PublicKey& ratchet_key,
                                    std::uint32_t counter, std::uint32_t previous_counter,
                                    Bytes ciphertext, const PublicKey& sender_identity,
                                    const PublicKey& receiver_identity) {
  SignalMessage message;
  message.ratchet_key_ = ratchet_key;
  message.counter_ = counter;
  message.previous_counter_ = previous_counter;
  message.ciphertext_ = std::move(ciphertext);

  Bytes& out = message.serialized_ = StartMessage();
  // The 64 covers everything but the ciphertext: version byte 1, ratchet key 35, two counters of
  // up to 6 each, ciphertext tag and length up to 6, MAC 8, at most 62 in all.
  out.reserve(message.ciphertext_.size() + 64);
  protobuf::PutBytes(out, 1, ratchet_key.Serialize());
  protobuf::PutVarint(out, 2, counter);
  protobuf::PutVarint(out, 3, previous_counter);
  protobuf::PutBytes(out, 4, message.ciphertext_);
  // Computed while `out` holds just the version byte and the record, the same bytes VerifyMac
  // takes as the body. Of the 32 bytes, the first 8 are sent.
  const ByteArray<32> mac = ComputeMac(mac_key, sender_identity, receiver_identity, out);
  out.insert(out.end(), mac.begin(), mac.begin() + kMacSize);
  return message;
}

Result<SignalMessage> SignalMessage::Parse(ByteView serialised) {
  static constexpr std::string_view kWhat = "signal message";
  SignalMessage message;
  TRY_ASSIGN(message.version_, ReadVersion(serialised, kMacSize, kWhat));
  TRY_ASSIGN(const Record record,
             Record::Read(serialised.subspan(1, serialised.size() - 1 - kMacSize), kWhat));
  TRY_ASSIGN(message.ratchet_key_, record.Key(1, "ratchet key"));
  TRY_ASSIGN(message.counter_, record.Uint32(2, "counter"));
  TRY_ASSIGN(const std::optional<std::uint32_t> previous_counter, record.OptionalUint32(3));
  // A message without the field reads as a previous counter of 0, whereas the fields read through
  // Uint32 are required.
  message.previous_counter_ = previous_counter.value_or(0);
  TRY_ASSIGN(const ByteView ciphertext, record.Bytes(4, "ciphertext"));
  message.ciphertext_ = ToBytes(ciphertext);
  message.serialized_ = ToBytes(serialised);
  return message;
}

bool SignalMessage::VerifyMac(const ByteArray<32>& mac_key, const PublicKey& sender_identity,
                              const PublicKey& receiver_identity) const {
  const ByteView serialised(serialized_);
  // Create and Parse both leave at least 9 bytes in serialized_, so the subtraction does not wrap.
  const ByteView body = serialised.first(serialised.size() - kMacSize);
  const ByteArray<32> mac = ComputeMac(mac_key, sender_identity, receiver_identity, body);
  // Compares only the 8 bytes sent, in constant time so that timing does not tell how many of them
  // matched.
  return ConstantTimeEqual(ByteView(mac).first(kMacSize), serialised.last(kMacSize));
}

PreKeySignalMessage PreKeySignalMessage::Create(std::uint32_t registration_id,
                                                std::optional<std::uint32_t> pre_key_id,
                                                std::uint32_t signed_pre_key_id,
                                                const PublicKey& base_key,
                                                const PublicKey& identity_key,
                                                SignalMessage message) {
  PreKeySignalMessage pre_key_message(std::move(message));
  pre_key_message.registration_id_ = registration_id;
  pre_key_message.pre_key_id_ = pre_key_id;
  pre_key_message.signed_pre_key_id_ = signed_pre_key_id;
  pre_key_message.base_key_ = base_key;
  pre_key_message.identity_key_ = identity_key;

  Bytes& out = pre_key_message.serialized_ = StartMessage();
  // The 100 leaves room for the version byte, three ids of up to 6 bytes, two keys of 35 and the
  // tag and length of the inner message: 1 + 18 + 70 + 6 = 95.
  out.reserve(pre_key_message.message_.serialized().size() + 100);
  protobuf::PutVarint(out, 5, registration_id);
  // Tested for presence, not for value: id 0 is written, no id writes no field, and Parse keeps
  // the two apart.
  if (pre_key_id) protobuf::PutVarint(out, 1, *pre_key_id);
  protobuf::PutVarint(out, 6, signed_pre_key_id);
  protobuf::PutBytes(out, 2, base_key.Serialize());
  protobuf::PutBytes(out, 3, identity_key.Serialize());
  // The inner message goes in whole, with its own version byte and MAC. It is read from message_,
  // since `message` was moved from above.
  protobuf::PutBytes(out, 4, pre_key_message.message_.serialized());
  return pre_key_message;
}

Result<PreKeySignalMessage> PreKeySignalMessage::Parse(ByteView serialised) {
  static constexpr std::string_view kWhat = "pre-key message";
  TRY_ASSIGN(const std::uint8_t version, ReadVersion(serialised, 0, kWhat));
  TRY_ASSIGN(const Record record, Record::Read(serialised.subspan(1), kWhat));
  TRY_ASSIGN(const ByteView inner, record.Bytes(4, "message"));
  // Parsed before the other fields because the constructor needs a finished SignalMessage.
  TRY_ASSIGN_PREFIX(SignalMessage message, SignalMessage::Parse(inner), "{}", kWhat);
  PreKeySignalMessage parsed(std::move(message));
  parsed.version_ = version;
  TRY_ASSIGN(const std::optional<std::uint32_t> registration_id, record.OptionalUint32(5));
  parsed.registration_id_ = registration_id.value_or(0);
  TRY_ASSIGN(parsed.pre_key_id_, record.OptionalUint32(1));
  TRY_ASSIGN(parsed.signed_pre_key_id_, record.Uint32(6, "signed pre-key id"));
  TRY_ASSIGN(parsed.base_key_, record.Key(2, "base key"));
  TRY_ASSIGN(parsed.identity_key_, record.Key(3, "identity key"));
  parsed.serialized_ = ToBytes(serialised);
  return parsed;
}

SenderKeyMessage SenderKeyMessage::Create(std::uint32_t key_id, std::uint32_t iteration,
                                          Bytes ciphertext, const PrivateKey& signing_key) {
  SenderKeyMessage message;
  message.key_id_ = key_id;
  message.iteration_ = iteration;
  message.ciphertext_ = std::move(ciphertext);
  Bytes& out = message.serialized_ = StartMessage();
  out.reserve(message.ciphertext_.size() + 32 + kSignatureSize);
  protobuf::PutVarint(out, 1, key_id);
  protobuf::PutVarint(out, 2, iteration);
  protobuf::PutBytes(out, 3, message.ciphertext_);
  // Signs the version byte and record written so far, the bytes that VerifySignature finds in
  // front of the last 64. The nonce is random, so equal arguments do not give equal serialised
  // messages.
  const ByteArray<64> signature = Sign(signing_key, out);
  out.insert(out.end(), signature.begin(), signature.end());
  return message;
}

Result<SenderKeyMessage> SenderKeyMessage::Parse(ByteView serialised) {
  static constexpr std::string_view kWhat = "sender-key message";
  SenderKeyMessage message;
  TRY_ASSIGN(message.version_, ReadVersion(serialised, kSignatureSize, kWhat));
  TRY_ASSIGN(const Record record,
             Record::Read(serialised.subspan(1, serialised.size() - 1 - kSignatureSize), kWhat));
  TRY_ASSIGN(message.key_id_, record.Uint32(1, "key id"));
  TRY_ASSIGN(message.iteration_, record.Uint32(2, "iteration"));
  TRY_ASSIGN(const ByteView ciphertext, record.Bytes(3, "ciphertext"));
  message.ciphertext_ = ToBytes(ciphertext);
  message.serialized_ = ToBytes(serialised);
  return message;
}

bool SenderKeyMessage::VerifySignature(const PublicKey& signing_key) const {
  const ByteView serialised(serialized_);
  return signal::Verify(signing_key, serialised.first(serialised.size() - kSignatureSize),
                        serialised.last(kSignatureSize));
}

SenderKeyDistributionMessage SenderKeyDistributionMessage::Create(std::uint32_t key_id,
                                                                  std::uint32_t iteration,
                                                                  const ByteArray<32>& chain_key,
                                                                  const PublicKey& signing_key) {
  SenderKeyDistributionMessage message;
  message.key_id_ = key_id;
  message.iteration_ = iteration;
  message.chain_key_ = chain_key;
  message.signing_key_ = signing_key;
  // The record runs to the end of this message, with no MAC or signature behind it; Parse
  // accordingly passes a trailer of 0.
  Bytes& out = message.serialized_ = StartMessage();
  protobuf::PutVarint(out, 1, key_id);
  protobuf::PutVarint(out, 2, iteration);
  protobuf::PutBytes(out, 3, chain_key);
  protobuf::PutBytes(out, 4, signing_key.Serialize());
  return message;
}

Result<SenderKeyDistributionMessage> SenderKeyDistributionMessage::Parse(ByteView serialised) {
  static constexpr std::string_view kWhat = "sender-key distribution message";
  TRY(ReadVersion(serialised, 0, kWhat));
  TRY_ASSIGN(const Record record, Record::Read(serialised.subspan(1), kWhat));
  SenderKeyDistributionMessage message;
  TRY_ASSIGN(message.key_id_, record.Uint32(1, "key id"));
  TRY_ASSIGN(message.iteration_, record.Uint32(2, "iteration"));
  TRY_ASSIGN(message.signing_key_, record.Key(4, "signing key"));
  TRY_ASSIGN(const ByteView chain, record.Bytes(3, "chain key"));
  // The record gives the field at whatever length it was sent, so the size is checked here: 31 or
  // 33 bytes fail rather than being padded or cut.
  const std::optional<ByteArray<32>> chain_array = ToArray<32>(chain);
  if (!chain_array) {
    return Fail(kErrInvalidMessage, "{} with a chain key of {} bytes", kWhat, chain.size());
  }
  message.chain_key_ = *chain_array;
  message.serialized_ = ToBytes(serialised);
  return message;
}

}  // namespace ostrel::signal
