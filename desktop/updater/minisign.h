#pragma once

// Signatures in minisign's format (Ed25519, over the file or over its BLAKE2b-512 hash), checked
// against one public key.

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::desktop {

inline constexpr ErrorKind kErrBadSignature{"the signature does not verify"};

struct MinisignKey {
  ByteArray<8> id;
  ByteArray<32> key;
};

// Takes a public-key file (comment line and key line), the Base64 of such a file, or the key line
// alone.
Result<MinisignKey> ParseMinisignKey(std::string_view text);

// Checks a signature file (four lines) or its Base64 against `data`: the key ids must match and
// both the signature of the data and the one over the trusted comment must verify. Fails with
// kErrBadSignature when they do not, and with another error when the text is malformed.
Result<void> VerifyMinisign(const MinisignKey& key, std::string_view signature, ByteView data);

}  // namespace ostrel::desktop
