// Feeds outside bytes to the parsers of the protocol's wire messages, and what parses to the
// session and group ciphers of a device that has a session and a sender key for the sender.

#include <cstddef>
#include <cstdint>

#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"

namespace {

using namespace ostrel;
using namespace ostrel::signal;

struct Receiver {
  Receiver() {
    MemoryStore sender(KeyPair::Generate(), 1);
    const KeyPair identity = *store.GetIdentityKeyPair({});
    const KeyPair signed_pre_key = KeyPair::Generate();
    const ByteArray<64> signature =
        Sign(identity.private_key, signed_pre_key.public_key.Serialize());
    store.AddSignedPreKey({.id = 1, .key_pair = signed_pre_key, .signature = signature});
    const PreKeyBundle bundle{.registration_id = 2,
                              .device_id = 1,
                              .signed_pre_key_id = 1,
                              .signed_pre_key = signed_pre_key.public_key,
                              .signed_pre_key_signature = ToBytes(signature),
                              .identity_key = identity.public_key};
    (void)SessionBuilder(sender, kReceiver).Process({}, bundle);
    const auto first = SessionCipher(sender, kReceiver).Encrypt({}, "hello");
    (void)SessionCipher(store, kSender).Decrypt({}, *PreKeySignalMessage::Parse(first->serialized));
    const auto distribution = GroupSessionBuilder(sender).Create({}, kGroup);
    (void)GroupSessionBuilder(store).Process({}, kGroup, *distribution);
  }

  static inline const Address kSender{"sender", 1};
  static inline const Address kReceiver{"receiver", 1};
  static inline const SenderKeyName kGroup{"group", kSender};
  MemoryStore store{KeyPair::Generate(), 2};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Receiver receiver;
  const ByteView input(data, size);
  if (auto message = SignalMessage::Parse(input)) {
    (void)SessionCipher(receiver.store, Receiver::kSender).Decrypt({}, *message);
  }
  if (auto message = PreKeySignalMessage::Parse(input)) {
    (void)SessionCipher(receiver.store, Receiver::kSender).Decrypt({}, *message);
  }
  if (auto message = SenderKeyMessage::Parse(input)) {
    (void)GroupCipher(receiver.store, Receiver::kGroup).Decrypt({}, *message);
  }
  if (auto message = SenderKeyDistributionMessage::Parse(input)) {
    // Into a group of its own, so that the sender key above stays as it was.
    (void)GroupSessionBuilder(receiver.store).Process({}, {"fuzzed", Receiver::kSender}, *message);
  }
  return 0;
}
