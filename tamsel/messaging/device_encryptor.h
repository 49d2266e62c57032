#pragma once

// Encrypts one plaintext per recipient device with the Signal protocol, starting a session from
// a pre-key bundle where a device has none. The plaintext gets the padding tail, unless the extra
// attributes mark it "v" = "3": a message-application transport carries its padding itself. Serves
// every path that sends to devices: direct, group, peer and message-application sends, and retry
// answers.

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/messaging/session_locks.h"
#include "tamsel/store/device.h"
#include "tamsel/store/signalstore/signal_store.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// The "device-identity" node: the account's signed identity, which accompanies pre-key messages.
Node MakeDeviceIdentityNode(const Device& device);

class DeviceEncryptor {
 public:
  // The bundles of devices without a session: one request for all of them. A device whose bundle
  // could not be had is left out of the result.
  using FetchBundles =
      std::function<std::map<JID, PreKeyBundle>(const Context& ctx, const std::vector<JID>&)>;
  // Told that a device's identity key changed and its old one was forgotten.
  using IdentityChanged = std::function<void(const JID& device)>;

  // Both are asked at each use, so that the owner may change them after building.
  struct Settings {
    // Replace a changed identity key by the one a bundle brings, instead of failing.
    std::function<bool()> auto_trust_identity = [] { return true; };
    // Messenger accounts send no device identity with pre-key messages.
    std::function<bool()> messenger_mode = [] { return false; };
  };

  // `device` and `locks` must outlive the encryptor; `locks` is shared with every other path that
  // changes sessions of this device.
  DeviceEncryptor(Device& device, SessionLocks& locks, FetchBundles fetch_bundles, Logger log,
                  Settings settings, IdentityChanged identity_changed = {});

  struct Encrypted {
    // One "to" node per device that could be encrypted for, in the order of the devices.
    std::vector<Node> participants;
    // Whether any of them is a pre-key message, so that the node must carry the device identity.
    bool includes_identity = false;
    // How many devices outside the account itself got a message: a direct send that reached none
    // of its recipient's devices has failed.
    std::size_t recipients_reached = 0;
  };

  // Encrypts for every device of `devices`. With `device_sent`, the account's own other devices
  // get that copy and the sending device itself nothing. A device that fails is logged and left
  // out while `ctx` lives. Sessions are read once and written once, in one transaction, before
  // anything is sent.
  Result<Encrypted> EncryptForDevices(const Context& ctx, const std::vector<JID>& devices,
                                      std::string_view message_id, ByteView plaintext,
                                      std::optional<ByteView> device_sent,
                                      const AttrMap& extra_attrs);

  // The plaintext of one device, made as it is encrypted; with `own_copy`, the copy for one of the
  // account's own other devices. The view stays valid until the next call.
  using PlaintextOf = std::function<Result<ByteView>(bool own_copy)>;
  // The same with a plaintext made for each device in turn, so that each may be made afresh: a
  // message-application transport carries padding of its own per device. A device whose plaintext
  // cannot be made is left out as one that fails to encrypt. With `own_copies`, the account's own
  // other devices get copies and the sending device itself nothing.
  Result<Encrypted> EncryptForDevices(const Context& ctx, const std::vector<JID>& devices,
                                      std::string_view message_id, const PlaintextOf& plaintext_of,
                                      bool own_copies, const AttrMap& extra_attrs);

  // One "enc" node for one device. Without a bundle the device must have a session already; with
  // one, a new session is started from it. Its address stays locked while encrypting and storing.
  Result<std::pair<Node, bool>> EncryptForDevice(const Context& ctx, ByteView plaintext,
                                                 const JID& device, const AttrMap& extra_attrs,
                                                 const PreKeyBundle* bundle = nullptr);

  // EncryptForDevice, inside the "to" node of a message's participants that names `wire`, the
  // address the device is sent to (its phone number when `device` is its LID).
  Result<std::pair<Node, bool>> EncryptForDeviceAndWrap(const Context& ctx, ByteView plaintext,
                                                        const JID& wire, const JID& device,
                                                        const AttrMap& extra_attrs,
                                                        const PreKeyBundle* bundle = nullptr);
  static Node WrapForDevice(const JID& wire, Node enc);

  // The bundles of `devices`, fetched as this encryptor does.
  std::map<JID, PreKeyBundle> FetchBundlesOf(const Context& ctx, const std::vector<JID>& devices) {
    return fetch_bundles_(ctx, devices);
  }

  // Forgets the stored identity and session of a device whose identity key changed.
  Result<void> ClearUntrustedIdentity(const Context& ctx, const JID& device);

 private:
  // Encrypts with the session of `device` in `store`, started from `bundle` when given; the
  // caller holds the device's address lock.
  Result<std::pair<Node, bool>> EncryptLocked(const Context& ctx, DeviceSignalStore& store,
                                              ByteView plaintext, const JID& device,
                                              const PreKeyBundle* bundle, bool has_session,
                                              const AttrMap& extra_attrs);

  Device& device_;
  SessionLocks& locks_;
  const FetchBundles fetch_bundles_;
  const Logger log_;
  const Settings settings_;
  const IdentityChanged identity_changed_;
};

}  // namespace ostrel::tamsel
