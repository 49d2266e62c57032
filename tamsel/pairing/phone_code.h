#pragma once

// Linking a new device by an 8-character code that the user types on the phone, instead of a QR
// code. The client asks the server to start (companion hello), shows the code, and, when the
// phone's answer arrives as a notification, derives the ADV secret from secrets shared with the
// phone and sends its half of the key exchange (companion finish). Pairing then ends as QR
// pairing does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/errors.h"
#include "tamsel/crypto/keys.h"

namespace ostrel::tamsel {

// The service's alphabet for linking codes: no 0, I, O or U.
inline constexpr std::string_view kLinkingBase32 = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr std::uint32_t kLinkingCodeIterations = 131'072;

// What the client keeps between the hello and the phone's answer; a new hello replaces it. The
// code and key pair are secrets.
struct PhoneLinking {
  JID jid;
  KeyPair key_pair;
  std::string linking_code;
  std::string pairing_ref;
};

struct CompanionEphemeralKey {
  KeyPair key_pair;
  // Salt (32), IV (16) and the public key under AES-256-CTR with a key derived from the code.
  Bytes wrapped;
  std::string linking_code;
};

CompanionEphemeralKey GenerateCompanionEphemeralKey();

// The digits of `phone`; fails when fewer than 7 or when the first is 0.
Result<std::string> PhoneNumberDigits(std::string_view phone);

// How the code is shown: four characters, "-", four characters.
std::string FormatLinkingCode(std::string_view code);

// The content of the hello request.
Node CompanionHello(const JID& jid, const CompanionEphemeralKey& key,
                    const ByteArray<32>& noise_public, bool show_push_notification, int client_type,
                    std::string_view client_display_name);
// The pairing reference in the server's answer to the hello.
Result<std::string> PairingRefOf(const Node& response);

// What the phone's answer leads to: the device's new ADV secret, and the content of the finish
// request.
struct CompanionFinish {
  ByteArray<32> adv_secret{};
  Node request;
};

// Checks the phone's answer against the pending linking and does the key exchange. Nothing is to
// change unless this succeeds.
Result<CompanionFinish> FinishCodePairing(const Node& notification,
                                          const std::optional<PhoneLinking>& pending,
                                          const KeyPair& identity_key);

}  // namespace ostrel::tamsel
