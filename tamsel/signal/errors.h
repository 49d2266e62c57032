#pragma once

#include "base/error.h"

namespace ostrel::signal {

// The kinds a caller tells apart. Each failure of this library is of one of them.

// The peer's identity key differs from the one trusted for its address.
inline constexpr ErrorKind kErrUntrustedIdentity{"untrusted identity key"};
// A message whose key was used already: a repeat, or an old counter.
inline constexpr ErrorKind kErrOldCounter{"message key already used (old counter)"};
// A group message from a sender, or a sender key id, that no distribution message announced.
inline constexpr ErrorKind kErrNoSenderKey{"no sender key for sender"};
// Nothing to encrypt or decrypt with for that address.
inline constexpr ErrorKind kErrNoSession{"no session for address"};
// A message that does not parse, authenticate or decrypt, or one too far ahead of its chain.
inline constexpr ErrorKind kErrInvalidMessage{"invalid message"};
// A key of the wrong form, or a bad signature over one.
inline constexpr ErrorKind kErrInvalidKey{"invalid key"};
// A message that names a pre-key or signed pre-key which this device does not have.
inline constexpr ErrorKind kErrInvalidKeyId{"unknown pre-key id"};

}  // namespace ostrel::signal
