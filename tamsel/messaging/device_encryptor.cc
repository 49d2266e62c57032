#include "tamsel/messaging/device_encryptor.h"

#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_decryptor.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/proto/codec.h"
#include "tamsel/signal/errors.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
#include "tamsel/types/own_account.h"
#include "waAdv/WAAdv.pb.h"

namespace ostrel::tamsel {
namespace {

signal::Address AddressOf(const JID& device) {
  return {.name = device.SignalAddressUser(), .device_id = device.device};
}

signal::PreKeyBundle ToSignal(const PreKeyBundle& bundle) {
  signal::PreKeyBundle converted{
      .registration_id = bundle.registration_id,
      .device_id = bundle.device_id,
      .pre_key_id = bundle.pre_key_id,
      .signed_pre_key_id = bundle.signed_pre_key_id,
      .signed_pre_key = signal::PublicKey(bundle.signed_pre_key_public),
      .signed_pre_key_signature = ToBytes(bundle.signed_pre_key_signature),
      .identity_key = signal::PublicKey(bundle.identity_key),
  };
  if (bundle.pre_key_public) converted.pre_key = signal::PublicKey(*bundle.pre_key_public);
  return converted;
}

// One device of a send: the address it is listed under, the address it is encrypted for, and
// which plaintext it gets.
struct Target {
  JID wire;
  JID encryption;
  std::string address;
  bool own_copy = false;
  bool own_account = false;
};

}  // namespace

Node MakeDeviceIdentityNode(const Device& device) {
  WAAdv::ADVSignedDeviceIdentity identity;
  if (const std::optional<SignedDeviceIdentity> account = device.Account()) {
    identity.set_details(ToString(account->details));
    identity.set_accountsignaturekey(ToString(account->account_signature_key));
    identity.set_accountsignature(ToString(account->account_signature));
    identity.set_devicesignature(ToString(account->device_signature));
  }
  // Encoding fails only on unset required fields, which this record has none of.
  return MakeNode("device-identity", {}, ToBytes(Encode(identity).value_or(std::string())));
}

DeviceEncryptor::DeviceEncryptor(Device& device, SessionLocks& locks, FetchBundles fetch_bundles,
                                 Logger log, Settings settings, IdentityChanged identity_changed)
    : device_(device),
      locks_(locks),
      fetch_bundles_(std::move(fetch_bundles)),
      log_(std::move(log)),
      settings_(settings),
      identity_changed_(std::move(identity_changed)) {}

Result<DeviceEncryptor::Encrypted> DeviceEncryptor::EncryptForDevices(
    const Context& ctx, const std::vector<JID>& devices, std::string_view message_id,
    ByteView plaintext, std::optional<ByteView> device_sent, const AttrMap& extra_attrs) {
  return EncryptForDevices(
      ctx, devices, message_id,
      [&](bool own_copy) -> Result<ByteView> { return own_copy ? *device_sent : plaintext; },
      device_sent.has_value(), extra_attrs);
}

Result<DeviceEncryptor::Encrypted> DeviceEncryptor::EncryptForDevices(
    const Context& ctx, const std::vector<JID>& devices, std::string_view message_id,
    const PlaintextOf& plaintext_of, bool own_copies, const AttrMap& extra_attrs) {
  const OwnAddresses own{.id = device_.GetJID(), .lid = device_.GetLID()};

  std::vector<JID> phone_devices;
  for (const JID& device : devices) {
    if (device.server == kUserServer) phone_devices.push_back(device);
  }
  std::map<JID, JID> lids;
  if (!phone_devices.empty()) {
    TRY_ASSIGN_PREFIX(lids, device_.LIDs()->GetManyLIDsForPNs(ctx, phone_devices),
                      "failed to fetch LID mappings");
  }

  std::vector<Target> targets;
  std::vector<std::string> lock_addresses;
  std::vector<std::pair<JID, JID>> migrations;
  targets.reserve(devices.size());
  for (const JID& device : devices) {
    Target target{.wire = device, .encryption = device};
    if (const auto lid = lids.find(device); lid != lids.end() && !lid->second.IsEmpty()) {
      target.encryption = lid->second;
      migrations.emplace_back(device, lid->second);
      lock_addresses.push_back(device.SignalAddress());
    }
    target.own_account = IsOwnUser(device, own) || IsOwnUser(target.encryption, own);
    if (own_copies && target.own_account) {
      // The sending device itself gets nothing; the account's other devices get the copy.
      if (device == own.id || device == own.lid || target.encryption == own.lid) continue;
      target.own_copy = true;
    }
    target.address = target.encryption.SignalAddress();
    lock_addresses.push_back(target.address);
    targets.push_back(std::move(target));
  }

  std::map<JID, PreKeyBundle> bundles;
  bool fetched = false;
  for (;;) {
    SessionLocks::Guard guard = locks_.Lock(lock_addresses);
    for (const auto& [pn, lid] : migrations) {
      if (auto migrated = device_.Sessions()->MigratePNToLID(ctx, pn, lid); !migrated) {
        log_.Errorf("Failed to migrate signal store from {} to {}: {}", pn, lid, migrated.error());
      }
    }
    std::vector<std::string> addresses;
    addresses.reserve(targets.size());
    for (const Target& target : targets) addresses.push_back(target.address);
    // The store's failure already says "failed to prefetch sessions".
    TRY_ASSIGN(SessionCache::Prefetched prefetched,
               SessionCache::Prefetch(ctx, device_, addresses));
    const auto has_session = [&](const Target& target) {
      const auto found = prefetched.found.find(target.address);
      return found != prefetched.found.end() && found->second;
    };

    if (!fetched) {
      std::vector<JID> missing;
      for (const Target& target : targets) {
        if (!has_session(target)) missing.push_back(target.encryption);
      }
      if (!missing.empty()) {
        // The request waits on the network: never while holding session locks. The sessions are
        // read again afterwards, since others may have changed them meanwhile.
        guard.Unlock();
        bundles = fetch_bundles_(ctx, missing);
        fetched = true;
        continue;
      }
    }

    DeviceSignalStore store(device_, prefetched.cache);
    Encrypted result;
    result.participants.reserve(targets.size());
    for (const Target& target : targets) {
      const bool session = has_session(target);
      const auto bundle = bundles.find(target.encryption);
      const PreKeyBundle* use_bundle =
          !session && bundle != bundles.end() ? &bundle->second : nullptr;
      const Result<ByteView> plaintext = plaintext_of(target.own_copy);
      auto encrypted = plaintext ? EncryptLocked(ctx, store, *plaintext, target.encryption,
                                                 use_bundle, session, extra_attrs)
                                 : Result<std::pair<Node, bool>>(Fail(plaintext.error()));
      if (!encrypted) {
        if (ctx.Done()) return Fail(encrypted.error());
        log_.Warnf("Failed to encrypt {} for {}: {}", message_id, target.wire, encrypted.error());
        continue;
      }
      result.includes_identity |= encrypted->second;
      if (!target.own_account) ++result.recipients_reached;
      result.participants.push_back(WrapForDevice(target.wire, std::move(encrypted->first)));
    }
    TRY_PREFIX(prefetched.cache->Flush(ctx, device_), "failed to save cached sessions");
    return result;
  }
}

Result<std::pair<Node, bool>> DeviceEncryptor::EncryptForDevice(const Context& ctx,
                                                                ByteView plaintext,
                                                                const JID& device,
                                                                const AttrMap& extra_attrs,
                                                                const PreKeyBundle* bundle) {
  const SessionLocks::Guard guard = locks_.Lock({device.SignalAddress()});
  DeviceSignalStore store(device_);
  TRY_ASSIGN(const bool has_session, store.ContainsSession(ctx, AddressOf(device)));
  return EncryptLocked(ctx, store, plaintext, device, bundle, has_session, extra_attrs);
}

Result<std::pair<Node, bool>> DeviceEncryptor::EncryptForDeviceAndWrap(
    const Context& ctx, ByteView plaintext, const JID& wire, const JID& device,
    const AttrMap& extra_attrs, const PreKeyBundle* bundle) {
  TRY_ASSIGN(auto encrypted, EncryptForDevice(ctx, plaintext, device, extra_attrs, bundle));
  return std::pair{WrapForDevice(wire, std::move(encrypted.first)), encrypted.second};
}

Node DeviceEncryptor::WrapForDevice(const JID& wire, Node enc) {
  return MakeNode("to", {{"jid", wire}}, std::vector<Node>{std::move(enc)});
}

Result<std::pair<Node, bool>> DeviceEncryptor::EncryptLocked(
    const Context& ctx, DeviceSignalStore& store, ByteView plaintext, const JID& device,
    const PreKeyBundle* bundle, bool has_session, const AttrMap& extra_attrs) {
  const signal::Address address = AddressOf(device);
  if (bundle != nullptr) {
    log_.Debugf("Processing prekey bundle for {}", device);
    signal::SessionBuilder builder(store, address);
    const signal::PreKeyBundle converted = ToSignal(*bundle);
    Result<void> processed = builder.Process(ctx, converted);
    if (!processed && processed.error().Is(signal::kErrUntrustedIdentity) &&
        settings_.auto_trust_identity()) {
      log_.Warnf(
          "Got {} error while trying to process prekey bundle for {}, clearing stored identity "
          "and retrying",
          processed.error(), device);
      TRY_PREFIX(ClearUntrustedIdentity(ctx, device), "failed to clear untrusted identity");
      processed = builder.Process(ctx, converted);
    }
    TRY_PREFIX(processed, "failed to process prekey bundle");
  } else if (!has_session) {
    return Fail(
        Error(kErrNoSession, fmt::format("{} with {}", kErrNoSession.text(), address.String())));
  }

  // The version decides the layout: a version-3 transport carries its padding as a field of its
  // own, every other plaintext gets the padding tail, as the receiving side expects.
  AttrMap attrs{{"v", std::string("2")}};
  for (const auto& [name, value] : extra_attrs) attrs.insert_or_assign(name, value);
  const auto* version = std::get_if<std::string>(&attrs.at("v"));
  const bool padded = version == nullptr || *version != "3";
  signal::SessionCipher cipher(store, address);
  TRY_ASSIGN_PREFIX(const signal::CiphertextMessage ciphertext,
                    cipher.Encrypt(ctx, padded ? PadMessage(plaintext) : ToBytes(plaintext)),
                    "cipher encryption failed");
  const bool prekey = ciphertext.type == signal::MessageType::kPreKey;
  if (!attrs.contains("type")) attrs.emplace("type", std::string(prekey ? "pkmsg" : "msg"));
  const auto* type = std::get_if<std::string>(&attrs.at("type"));
  const bool includes_identity = type && *type == "pkmsg" && !settings_.messenger_mode();
  return std::pair{MakeNode("enc", std::move(attrs), ciphertext.serialized), includes_identity};
}

Result<void> DeviceEncryptor::ClearUntrustedIdentity(const Context& ctx, const JID& device) {
  TRY(tamsel::ClearUntrustedIdentity(ctx, device_, device));
  if (identity_changed_) identity_changed_(device);
  return {};
}

}  // namespace ostrel::tamsel
