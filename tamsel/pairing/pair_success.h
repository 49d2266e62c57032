#pragma once

// Linking a new device: the QR code that the phone scans, and the checks and storage of the
// signed identity that the phone then sends. What travels over the connection is the client's;
// these are the steps that decide.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/connection/errors.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel {

// A message of pairing that does not decode or encode; printed "<what>: <cause>".
inline constexpr ErrorKind kErrPairProto{"pairing message error"};
// The new identity could not be stored; printed "<what>: <cause>".
inline constexpr ErrorKind kErrPairDatabase{"pairing storage error"};

// The error reply to the server that a failure of pairing asks for, as a detail of its error:
// error.As<PairReply>().
struct PairReply {
  int code = 500;
  std::string_view text = "internal-error";
};

// Prefixes fixed by the service, put in front of what the signatures cover.
inline constexpr ByteArray<2> kAdvAccountSignaturePrefix{6, 0};
inline constexpr ByteArray<2> kAdvDeviceSignaturePrefix{6, 1};
inline constexpr ByteArray<2> kAdvHostedAccountSignaturePrefix{6, 5};

// The text of the QR code for a pairing reference: the reference, then the Noise public key,
// the identity public key and the ADV secret in standard Base64, joined by ",". It holds the
// device's secret: never log it.
std::string MakeQRData(const Device& device, std::string_view ref);

// What the phone's pair-success gives, once checked.
struct CheckedIdentity {
  // As the device record keeps it: with the account's key and this device's signature.
  SignedDeviceIdentity account;
  // The same without the account's key: the confirmation that goes back to the server.
  Bytes self_signed;
  // The phone's own identity key: the first 32 bytes of the account's key.
  ByteArray<32> main_device_identity{};
  std::uint32_t key_index = 0;
};

// Checks the container's HMAC under the device's ADV secret and the account's signature over the
// device's identity key, and countersigns. Failures carry their PairReply: 401 "hmac-mismatch"
// and "signature-mismatch" for the checks, 500 for what does not decode.
Result<CheckedIdentity> CheckPairSuccess(const Device& device, ByteView device_identity);

// Whether `account_signature` is the account's over the identity details and `identity_public`.
bool VerifyAccountSignature(const SignedDeviceIdentity& identity,
                            const ByteArray<32>& identity_public, bool hosted);
ByteArray<64> GenerateDeviceSignature(const SignedDeviceIdentity& identity,
                                      const KeyPair& identity_key);

// What the server says of the new device.
struct PairedDevice {
  JID id;
  JID lid;
  std::string business_name;
  std::string platform;
};

// Records the identity in the device and saves it, trusting the phone's identity key under the
// LID's device 0 in the same transaction; a row that a pairing of the same address left, one that
// never ended, is replaced whole. A pair-success without a device JID stores nothing. When
// anything fails, nothing is stored and the record is as unpaired as before, so that pairing can
// start over; the failure carries its PairReply (500).
Result<void> StorePairing(const Context& ctx, Device& device, const PairedDevice& paired,
                          const CheckedIdentity& identity);

// Undoes StorePairing after a later step failed: removes the row and makes the record unpaired.
Result<void> UndoPairing(const Context& ctx, Device& device);

}  // namespace ostrel::tamsel
