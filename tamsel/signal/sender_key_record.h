#pragma once

// The sender keys of one sender in one group: its own, if the sender is this device, or those
// that the sender announced. Fields are those of the stored form.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "tamsel/signal/keys.h"

namespace ostrel::signal {

inline constexpr std::size_t kMaxSenderKeyStates = 5;

struct SenderChainKey {
  std::uint32_t iteration = 0;
  ByteArray<32> chain_key{};
};

// The keys of one group message.
struct SenderMessageKey {
  std::uint32_t iteration = 0;
  ByteArray<16> iv{};
  ByteArray<32> cipher_key{};
  ByteArray<32> seed{};
};

struct SenderKeyState {
  std::uint32_t key_id = 0;
  SenderChainKey chain_key;
  PublicKey signing_key_public;
  // Only the sender's own state can sign.
  std::optional<PrivateKey> signing_key_private;
  // Keys of skipped messages, oldest first.
  std::vector<SenderMessageKey> message_keys;
};

struct SenderKeyRecord {
  // Most recent first.
  std::vector<SenderKeyState> states;

  bool empty() const { return states.empty(); }
  SenderKeyState* Find(std::uint32_t key_id);
};

}  // namespace ostrel::signal
