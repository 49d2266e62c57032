#pragma once

// The supply of one-time pre-keys on the server, and the bundles of other devices.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/binary/node.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

class Client;

// What another device publishes for starting a session with it.
struct PreKeyBundle {
  std::uint32_t registration_id = 0;
  std::uint16_t device_id = 0;
  std::optional<std::uint32_t> pre_key_id;  // absent when the server had no one-time key left
  std::optional<ByteArray<32>> pre_key_public;
  std::uint32_t signed_pre_key_id = 0;
  ByteArray<32> signed_pre_key_public{};
  ByteArray<64> signed_pre_key_signature{};
  ByteArray<32> identity_key{};
};

inline constexpr std::uint32_t kInitialPreKeyCount = 812;
inline constexpr std::uint32_t kPreKeyUploadCount = 50;

// The number of this device's one-time pre-keys on the server.
Result<int> GetServerPreKeyCount(Client& client, const Context& ctx);
// Uploads fresh pre-keys (812 for an initial upload, else 50), one upload at a time; skipped when
// the last was less than 10 minutes ago and the server still holds 50. Failures are logged.
void UploadPreKeys(Client& client, const Context& ctx, bool initial_upload);

// "key" for a one-time pre-key, "skey" for a signed one: id (3 bytes), value and signature.
Node PreKeyToNode(const PreKey& key);
std::vector<Node> PreKeysToNodes(const std::vector<PreKey>& keys);
// The public part of a "key" or "skey" node.
Result<PreKey> NodeToPreKey(const Node& node);
Result<PreKeyBundle> NodeToPreKeyBundle(std::uint16_t device_id, const Node& user);

// The bundles of `devices`, each a bundle or its own error.
Result<std::map<JID, Result<PreKeyBundle>>> FetchPreKeys(Client& client, const Context& ctx,
                                                         const std::vector<JID>& devices);
// As FetchPreKeys, logging failures: a device with an error is left out, as is one the answer
// does not mention.
std::optional<std::map<JID, PreKeyBundle>> FetchPreKeysNoError(Client& client, const Context& ctx,
                                                               const std::vector<JID>& devices);

}  // namespace ostrel::tamsel
