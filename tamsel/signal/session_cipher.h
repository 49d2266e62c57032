#pragma once

// Encrypts for, and decrypts from, one remote device with the session kept for it.

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/signal/address.h"
#include "tamsel/signal/messages.h"
#include "tamsel/signal/stores.h"

namespace ostrel::signal {

// An encrypted message and its kind: kPreKey or kSignal.
struct CiphertextMessage {
  MessageType type = MessageType::kSignal;
  Bytes serialized;
};

class SessionCipher {
 public:
  // `store` must outlive the cipher.
  SessionCipher(ProtocolStore& store, Address remote) : store_(store), remote_(std::move(remote)) {}

  // Fails with kErrNoSession when no session was built for the address.
  Result<CiphertextMessage> Encrypt(const Context& ctx, ByteView plaintext);

  // Builds the session that the message starts, unless it is there already, as it is for every
  // message after the first of a session: a repeated pre-key message is accepted. Then decrypts
  // as Decrypt does; only then does it store the session, trust the sender's identity and
  // remove the one-time pre-key that the message used.
  //
  // Fails with kErrUntrustedIdentity when another identity is trusted for the address, and with
  // kErrInvalidKeyId when the pre-key it names is gone.
  Result<Bytes> Decrypt(const Context& ctx, const PreKeySignalMessage& message);

  // Tries the current session, then the archived ones; the one that decrypts becomes current.
  // Nothing is stored unless the message authenticates and decrypts.
  //
  // Fails with kErrOldCounter for a message whose key was used already, with kErrNoSession when
  // there is no session, and with kErrInvalidMessage when no session decrypts the message.
  Result<Bytes> Decrypt(const Context& ctx, const SignalMessage& message);

 private:
  Result<Bytes> DecryptWithRecord(SessionRecord& record, const SignalMessage& message) const;

  ProtocolStore& store_;
  Address remote_;
};

}  // namespace ostrel::signal
