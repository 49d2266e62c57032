#pragma once

// Group messages: each sender encrypts once with its sender key, which it announces to the
// members in a distribution message that travels inside their sessions.

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/signal/address.h"
#include "tamsel/signal/messages.h"
#include "tamsel/signal/stores.h"

namespace ostrel::signal {

class GroupSessionBuilder {
 public:
  // `store` must outlive the builder.
  explicit GroupSessionBuilder(SenderKeyStore& store) : store_(store) {}

  // Keeps the sender key that a member announced. A key id that is known already is left as it
  // is, so that a repeated or replayed announcement cannot wind its chain back.
  Result<void> Process(const Context& ctx, const SenderKeyName& name,
                       const SenderKeyDistributionMessage& message);

  // The announcement of this device's own sender key for the group, made first if need be.
  Result<SenderKeyDistributionMessage> Create(const Context& ctx, const SenderKeyName& name);

 private:
  SenderKeyStore& store_;
};

class GroupCipher {
 public:
  // `store` must outlive the cipher.
  GroupCipher(SenderKeyStore& store, SenderKeyName name) : store_(store), name_(std::move(name)) {}

  // A serialised sender-key message. Fails with kErrNoSenderKey before Create.
  Result<Bytes> Encrypt(const Context& ctx, ByteView plaintext);

  // Nothing is stored unless the message's signature verifies and it decrypts.
  //
  // Fails with kErrNoSenderKey for a sender or key id that was not announced, with
  // kErrOldCounter for a message whose key was used already, and with kErrInvalidMessage for a
  // bad signature, a message too far ahead of its chain or one that does not decrypt.
  Result<Bytes> Decrypt(const Context& ctx, const SenderKeyMessage& message);

 private:
  SenderKeyStore& store_;
  SenderKeyName name_;
};

}  // namespace ostrel::signal
