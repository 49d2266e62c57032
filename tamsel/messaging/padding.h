#pragma once

// The random-length tail that hides the exact length of every Signal and sender-key plaintext.
// A padded plaintext ends in n bytes of value n.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

// The plaintext followed by 1 to 15 bytes of their count, the count drawn at random.
Bytes PadMessage(ByteView plaintext);

// Whether the last byte's value n is matched by n such bytes at the end. A last byte of 0 is a
// valid tail of length 0. `plaintext` is not empty.
bool IsValidPadding(ByteView plaintext);

// The plaintext without its tail. Version 3 plaintexts carry their padding elsewhere and come
// back unchanged; every other version is checked.
Result<Bytes> UnpadMessage(ByteView plaintext, int version);

}  // namespace ostrel::tamsel
