#pragma once

// Decrypts the encrypted elements of incoming messages: Signal messages with the sender device's
// session, group messages with the sender's sender key. With the decrypted-event buffer on, the
// plaintext of each ciphertext is kept with the session changes of its decryption, so that a
// redelivery before the event was handled yields the same plaintext, and one after it is refused.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/session_locks.h"
#include "tamsel/store/device.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// Forgets the stored identity and session of a device whose identity key changed.
Result<void> ClearUntrustedIdentity(const Context& ctx, Device& device, const JID& target);

// SHA-256 over the ciphertext and its context: the parts, each after a zero byte, then two
// zero bytes.
ByteArray<32> CiphertextHash(ByteView ciphertext, const std::vector<std::string>& parts);

class MessageDecryptor {
 public:
  struct Settings {
    // Asked at each use, so that the owner may change it after building: forget a changed
    // identity key and decrypt again instead of failing.
    std::function<bool()> auto_trust_identity = [] { return true; };
    bool enable_decrypted_event_buffer = false;
  };
  using IdentityChanged = std::function<void(const JID& device)>;

  // `device` and `locks` must outlive this; `locks` is the one the send path uses.
  MessageDecryptor(Device& device, SessionLocks& locks, Logger log, Settings settings,
                   IdentityChanged identity_changed = {});

  struct Decrypted {
    Bytes plaintext;  // unpadded
    // Set when the buffer is on: the key under which the plaintext is kept until handled.
    std::optional<ByteArray<32>> ciphertext_hash;
  };

  // A "pkmsg" (`prekey`) or "msg" element from `sender`, the address whose session decrypts it.
  // `delivered_as`, when given, is the sender as the message names it, and `delivered_alt` its
  // other address: a delivery may name the sender by its number and the next by its LID, and
  // `sender` may change between them (a phone number's LID becomes known in between). The
  // buffered plaintext is kept under `delivered_as`, and found under any of the three.
  Result<Decrypted> DecryptDM(const Context& ctx, const Node& enc, const JID& sender, bool prekey,
                              Time server_time, const JID* delivered_as = nullptr,
                              const JID* delivered_alt = nullptr);
  // An "skmsg" element from `sender` in `chat`; `delivered_as` and `delivered_alt` as above.
  Result<Decrypted> DecryptGroupMsg(const Context& ctx, const Node& enc, const JID& sender,
                                    const JID& chat, Time server_time,
                                    const JID* delivered_as = nullptr,
                                    const JID* delivered_alt = nullptr);

  // Moves the Signal state of a phone-number user's devices to the matching LID addresses;
  // failures are logged. False only when the store could not take the move just then
  // (IsStoreUnavailable): the state is still under the phone number, so that a message
  // decrypted under the LID would find no session.
  bool MigrateSessionStore(const Context& ctx, const JID& pn, const JID& lid);

 private:
  friend class DangerousInternalClient;

  // `parts` name the ciphertext's context as delivered, under which its plaintext is kept;
  // `also`, the same context under the sender's other addresses, under which an earlier
  // delivery may have kept it.
  Result<Bytes> BufferedDecrypt(const Context& ctx, ByteView ciphertext, Time server_time,
                                const std::function<Result<Bytes>(const Context&)>& decrypt,
                                const std::vector<std::string>& parts,
                                const std::vector<std::vector<std::string>>& also,
                                std::optional<ByteArray<32>>& hash);

  Device& device_;
  SessionLocks& locks_;
  const Logger log_;
  const Settings settings_;
  const IdentityChanged identity_changed_;
};

}  // namespace ostrel::tamsel
