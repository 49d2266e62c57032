#pragma once

// For the messaging tests: paired devices in one database, which start sessions from each other's
// bundles and decrypt what they are sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "tamsel/messaging/device_encryptor.h"
#include "tamsel/messaging/padding.h"
#include "tamsel/signal/messages.h"
#include "tamsel/signal/session_cipher.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::messaging_test {

using ostrel::test::Must;
using sqlstore::test::LidJID;
using sqlstore::test::PhoneJID;

class DevicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Device> Paired(JID id) {
    std::shared_ptr<Device> device = container_->NewDevice();
    device->SetIdentity({.id = id,
                         .account = SignedDeviceIdentity{.account_signature_key = Bytes(32, 3),
                                                         .account_signature = Bytes(64, 4),
                                                         .device_signature = Bytes(64, 5)}});
    Must(device->Save({}));
    peers_[id] = device;
    return device;
  }

  PreKeyBundle BundleOf(Device& device, const JID& id) {
    const PreKey one_time = Must(device.PreKeys()->GenOnePreKey({}));
    return {.registration_id = device.registration_id,
            .device_id = id.device,
            .pre_key_id = one_time.key_id,
            .pre_key_public = one_time.pair.pub,
            .signed_pre_key_id = device.signed_pre_key.key_id,
            .signed_pre_key_public = device.signed_pre_key.pair.pub,
            .signed_pre_key_signature = *device.signed_pre_key.signature,
            .identity_key = device.identity_key.pub};
  }

  // What `to` reads of the "enc" node that `sender` made for it.
  Bytes Decrypt(const JID& to, const JID& sender, const Node& enc) {
    Device& device = *peers_.at(to);
    DeviceSignalStore store(device);
    signal::SessionCipher cipher(store, {sender.SignalAddressUser(), sender.device});
    const ByteView bytes = *enc.BytesContent();
    const bool prekey = std::get<std::string>(enc.attrs.at("type")) == "pkmsg";
    Result<Bytes> plaintext =
        prekey ? cipher.Decrypt({}, Must(signal::PreKeySignalMessage::Parse(bytes)))
               : cipher.Decrypt({}, Must(signal::SignalMessage::Parse(bytes)));
    const auto* version = std::get_if<std::string>(&enc.attrs.at("v"));
    return Must(UnpadMessage(Must(std::move(plaintext)), version && *version == "3" ? 3 : 2));
  }

  DeviceEncryptor Encryptor(Device& device, std::vector<JID> without_bundle = {}) {
    return DeviceEncryptor(device, locks_,
                           [this, without_bundle](const Context&, const std::vector<JID>& devices) {
                             ++bundle_requests_;
                             std::map<JID, PreKeyBundle> bundles;
                             for (const JID& jid : devices) {
                               if (std::ranges::find(without_bundle, jid) != without_bundle.end())
                                 continue;
                               if (const auto peer = peers_.find(jid); peer != peers_.end()) {
                                 bundles[jid] = BundleOf(*peer->second, jid);
                               }
                             }
                             return bundles;
                           },
                           Logger(), {});
  }

  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ =
      Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  std::shared_ptr<sqlstore::Container> container_ = [&] {
    auto container = Must(sqlstore::Container::NewWithDB(*pool_, "sqlite", Logger()));
    Must(container->Upgrade({}));
    return container;
  }();
  std::map<JID, std::shared_ptr<Device>> peers_;
  SessionLocks locks_;
  int bundle_requests_ = 0;
};

}  // namespace ostrel::tamsel::messaging_test
