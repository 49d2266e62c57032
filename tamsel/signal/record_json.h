#pragma once

// The stored form of session and sender-key records: JSON whose keys are the capitalised field
// names, byte strings in standard Base64, absent objects and byte strings as null, public keys in
// their 33-byte form. Stores that keep records as bytes use it; records written by earlier
// versions of the client read back unchanged.

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/signal/sender_key_record.h"
#include "tamsel/signal/session_record.h"

namespace ostrel::signal {

std::string EncodeSessionRecord(const SessionRecord& record);
// A stored record, never a fresh one. Fails for text that is not a record.
Result<SessionRecord> DecodeSessionRecord(ByteView json);

std::string EncodeSenderKeyRecord(const SenderKeyRecord& record);
Result<SenderKeyRecord> DecodeSenderKeyRecord(ByteView json);

}  // namespace ostrel::signal
