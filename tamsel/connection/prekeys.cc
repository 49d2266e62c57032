#include "tamsel/connection/prekeys.h"

#include <fmt/ranges.h>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {
namespace {

constexpr Duration kUploadRaceWindow = 10min;

std::string_view ContentName(const Node& node) { return ContentTypeName(node.content); }

}  // namespace

Result<int> GetServerPreKeyCount(Client& client, const Context& ctx) {
  TRY_ASSIGN_PREFIX(const Node answer,
                    client.SendIQ(ctx, {.xmlns = "encrypt",
                                        .type = "get",
                                        .to = kServerJID,
                                        .content = std::vector<Node>{MakeNode("count")}}),
                    "failed to get prekey count on server");
  const Node& count = answer.GetChildByTag({"count"});
  AttrUtility ag = AttrGetter(count);
  const int value = ag.Int("value");
  TRY(ag.Error());
  return value;
}

void UploadPreKeys(Client& client, const Context& ctx, bool initial_upload) {
  const Logger& log = client.Log();
  const std::lock_guard lock(client.upload_prekeys_mutex());
  if (client.last_prekey_upload + kUploadRaceWindow > client.clock->Now()) {
    const Result<int> count = GetServerPreKeyCount(client, ctx);
    if (count.value_or(0) >= static_cast<int>(kPreKeyUploadCount)) {
      log.Debug("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  const std::shared_ptr<Device>& device = client.Store();
  const Result<std::vector<PreKey>> keys = device->PreKeys()->GetOrGenPreKeys(
      ctx, initial_upload ? kInitialPreKeyCount : kPreKeyUploadCount);
  if (!keys) {
    log.Errorf("Failed to get prekeys to upload: {}", keys.error());
    return;
  }
  if (keys->empty()) return;  // nothing to offer; an empty list would tell the server nothing
  log.Infof("Uploading {} new prekeys to server", keys->size());
  const std::vector<Node> content{
      MakeNode("registration", {}, ToBytes(BigEndian<4>(device->registration_id))),
      MakeNode("type", {}, Bytes{kDjbKeyType}),
      MakeNode("identity", {}, ToBytes(device->identity_key.pub)),
      MakeNode("list", {}, PreKeysToNodes(*keys)),
      PreKeyToNode(device->signed_pre_key),
  };
  const Result<Node> uploaded =
      client.SendIQ(ctx, {.xmlns = "encrypt", .type = "set", .to = kServerJID, .content = content});
  if (!uploaded) {
    log.Errorf("Failed to send request to upload prekeys: {}", uploaded.error());
    return;
  }
  log.Debug("Got response to uploading prekeys");
  if (Result<void> marked = device->PreKeys()->MarkPreKeysAsUploaded(ctx, keys->back().key_id);
      !marked) {
    log.Warnf("Failed to mark prekeys as uploaded: {}", marked.error());
    return;
  }
  client.last_prekey_upload = client.clock->Now();
}

Node PreKeyToNode(const PreKey& key) {
  const ByteArray<4> id = BigEndian<4>(key.key_id);
  std::vector<Node> children{
      MakeNode("id", {}, Bytes(id.begin() + 1, id.end())),
      MakeNode("value", {}, ToBytes(key.pair.pub)),
  };
  if (key.signature) children.push_back(MakeNode("signature", {}, ToBytes(*key.signature)));
  return MakeNode(key.signature ? "skey" : "key", {}, std::move(children));
}

std::vector<Node> PreKeysToNodes(const std::vector<PreKey>& keys) {
  std::vector<Node> nodes;
  nodes.reserve(keys.size());
  for (const PreKey& key : keys) nodes.push_back(PreKeyToNode(key));
  return nodes;
}

Result<PreKey> NodeToPreKey(const Node& node) {
  PreKey key;
  const auto [id, has_id] = node.GetOptionalChildByTag({"id"});
  if (!has_id) return Fail("prekey node doesn't contain ID tag");
  const std::optional<ByteView> id_bytes = id->BytesContent();
  if (!id_bytes) return Fail("prekey ID has unexpected content ({})", ContentName(*id));
  if (id_bytes->size() != 3) {
    return Fail("prekey ID has unexpected number of bytes ({}, expected 3)", id_bytes->size());
  }
  key.key_id = static_cast<std::uint32_t>(ReadBigEndian(*id_bytes));

  const auto [value, has_value] = node.GetOptionalChildByTag({"value"});
  if (!has_value) return Fail("prekey node doesn't contain value tag");
  const std::optional<ByteView> value_bytes = value->BytesContent();
  if (!value_bytes) return Fail("prekey value has unexpected content ({})", ContentName(*value));
  if (value_bytes->size() != 32) {
    return Fail("prekey value has unexpected number of bytes ({}, expected 32)",
                value_bytes->size());
  }
  key.pair.pub = *ToArray<32>(*value_bytes);

  if (node.tag == "skey") {
    const auto [signature, has_signature] = node.GetOptionalChildByTag({"signature"});
    if (!has_signature) return Fail("prekey node doesn't contain signature tag");
    const std::optional<ByteView> signature_bytes = signature->BytesContent();
    if (!signature_bytes) {
      return Fail("prekey signature has unexpected content ({})", ContentName(*signature));
    }
    if (signature_bytes->size() != 64) {
      return Fail("prekey signature has unexpected number of bytes ({}, expected 64)",
                  signature_bytes->size());
    }
    key.signature = *ToArray<64>(*signature_bytes);
  }
  return key;
}

Result<PreKeyBundle> NodeToPreKeyBundle(std::uint16_t device_id, const Node& user) {
  if (const auto [error, found] = user.GetOptionalChildByTag({"error"}); found) {
    return Fail("got error getting prekeys: {}", error->XMLString());
  }
  PreKeyBundle bundle{.device_id = device_id};
  const auto [registration_node, has_registration] = user.GetOptionalChildByTag({"registration"});
  const std::optional<ByteView> registration =
      has_registration ? registration_node->BytesContent() : std::nullopt;
  if (!registration || registration->size() != 4) {
    return Fail("invalid registration ID in prekey response");
  }
  bundle.registration_id = static_cast<std::uint32_t>(ReadBigEndian(*registration));

  const auto [keys_child, has_keys] = user.GetOptionalChildByTag({"keys"});
  const Node& keys = has_keys ? *keys_child : user;
  const auto [identity, has_identity] = keys.GetOptionalChildByTag({"identity"});
  const std::optional<ByteView> identity_bytes =
      has_identity ? identity->BytesContent() : std::nullopt;
  if (!identity_bytes || identity_bytes->size() != 32) {
    return Fail("invalid identity key in prekey response");
  }
  bundle.identity_key = *ToArray<32>(*identity_bytes);

  if (const auto [one_time, found] = keys.GetOptionalChildByTag({"key"}); found) {
    TRY_ASSIGN_PREFIX(const PreKey key, NodeToPreKey(*one_time),
                      "invalid prekey in prekey response");
    bundle.pre_key_id = key.key_id;
    bundle.pre_key_public = key.pair.pub;
  }
  // "skey" is required; without one the signed pre-key would be all zeros.
  const auto [signed_key, has_signed] = keys.GetOptionalChildByTag({"skey"});
  if (!has_signed) {
    return Fail(Error("prekey node doesn't contain ID tag")
                    .Wrap("invalid signed prekey in prekey response"));
  }
  TRY_ASSIGN_PREFIX(const PreKey key, NodeToPreKey(*signed_key),
                    "invalid signed prekey in prekey response");
  bundle.signed_pre_key_id = key.key_id;
  bundle.signed_pre_key_public = key.pair.pub;
  bundle.signed_pre_key_signature = *key.signature;
  return bundle;
}

Result<std::map<JID, Result<PreKeyBundle>>> FetchPreKeys(Client& client, const Context& ctx,
                                                         const std::vector<JID>& devices) {
  std::vector<Node> users;
  users.reserve(devices.size());
  for (const JID& device : devices) {
    users.push_back(MakeNode("user", {{"jid", device}, {"reason", std::string("identity")}}));
  }
  TRY_ASSIGN_PREFIX(
      const Node answer,
      client.SendIQ(ctx, {.xmlns = "encrypt",
                          .type = "get",
                          .to = kServerJID,
                          .content = std::vector<Node>{MakeNode("key", {}, std::move(users))}}),
      "failed to send prekey request");
  if (answer.GetChildren().empty()) return Fail("got empty response to prekey request");
  const Node& list = answer.GetChildByTag({"list"});
  std::map<JID, Result<PreKeyBundle>> bundles;
  for (const Node& user : list.GetChildren()) {
    if (user.tag != "user") continue;
    AttrUtility ag = AttrGetter(user);
    const JID jid = ag.OptionalJIDOrEmpty("jid");
    bundles.insert_or_assign(jid, NodeToPreKeyBundle(jid.device, user));
  }
  return bundles;
}

std::optional<std::map<JID, PreKeyBundle>> FetchPreKeysNoError(Client& client, const Context& ctx,
                                                               const std::vector<JID>& devices) {
  if (devices.empty()) return std::nullopt;
  const Result<std::map<JID, Result<PreKeyBundle>>> fetched = FetchPreKeys(client, ctx, devices);
  if (!fetched) {
    std::vector<std::string> names;
    for (const JID& device : devices) names.push_back(device.String());
    client.Log().Warnf("Failed to fetch prekeys for [{}] with no existing session: {}",
                       fmt::join(names, " "), fetched.error());
    return std::nullopt;
  }
  std::map<JID, PreKeyBundle> bundles;
  for (const JID& device : devices) {
    const auto found = fetched->find(device);
    if (found == fetched->end()) continue;  // not in the answer: no bundle to offer
    if (!found->second) {
      client.Log().Warnf("Failed to fetch prekey for {}: {}", device, found->second.error());
      continue;
    }
    bundles.insert_or_assign(device, *found->second);
  }
  return bundles;
}

}  // namespace ostrel::tamsel
