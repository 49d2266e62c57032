/*
 * Encrypts with DeviceEncryptor for devices that the fixture has paired, then decrypts the copies
 * as their receivers to prove the result. The fixture's bundle_requests_ and locks_ show how many
 * bundle fetches a call caused and whether it left locks behind. The last test needs no devices:
 * it puts SessionLocks alone under eight competing threads.
 */
#include "tamsel/messaging/device_encryptor.h"

#include <gtest/gtest.h>

#include <thread>

#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;

class DeviceEncryptorTest : public messaging_test::DevicesTest {};

TEST_F(DeviceEncryptorTest, EveryDeviceDecryptsItsCopyAndTheSenderItselfGetsNone) {
  const JID me = PhoneJID("1", 1), my_phone = PhoneJID("1", 0);
  const std::vector<JID> contact = {PhoneJID("2", 0), PhoneJID("2", 4), PhoneJID("2", 7)};
  std::shared_ptr<Device> sender = Paired(me);
  Paired(my_phone);
  for (const JID& device : contact) Paired(device);
  DeviceEncryptor encryptor = Encryptor(*sender);

  std::vector<JID> devices = contact;
  // Five devices go in: three of the contact, the account's phone (device 0) and the sender itself
  // (device 1). Four participants come out because the sender is skipped, and recipients_reached
  // is 3 because the account's own phone gets a copy without counting as a recipient.
  devices.push_back(my_phone);
  devices.push_back(me);
  auto first = encryptor.EncryptForDevices({}, devices, "M1", ToBytes("hello"), ByteView("copy"),
                                           {{"mediatype", std::string("image")}});
  ASSERT_OK(first);
  ASSERT_EQ(first->participants.size(), 4u);
  EXPECT_TRUE(first->includes_identity);
  EXPECT_EQ(first->recipients_reached, 3u);
  for (const Node& to : first->participants) {
    const JID jid = std::get<JID>(to.attrs.at("jid"));
    const Node& enc = to.GetChildren().at(0);
    EXPECT_EQ(std::get<std::string>(enc.attrs.at("type")), "pkmsg");
    EXPECT_EQ(std::get<std::string>(enc.attrs.at("mediatype")), "image");
    EXPECT_EQ(Decrypt(jid, me, enc), ToBytes(jid == my_phone ? "copy" : "hello")) << jid.String();
  }
  // One request covers all four new devices, not one request each.
  EXPECT_EQ(bundle_requests_, 1);

  // Known sessions need no bundles. The peers have not answered yet, so the messages stay pre-key
  // messages, and each still decrypts after the first.
  auto second = encryptor.EncryptForDevices({}, contact, "M2", ToBytes("again"), std::nullopt, {});
  ASSERT_OK(second);
  EXPECT_EQ(bundle_requests_, 1);
  for (const Node& to : second->participants) {
    EXPECT_EQ(Decrypt(std::get<JID>(to.attrs.at("jid")), me, to.GetChildren().at(0)),
              ToBytes("again"));
  }
  EXPECT_EQ(locks_.Size(), 0u);
}

TEST_F(DeviceEncryptorTest, ADeviceWithoutSessionOrBundleIsLeftOut) {
  const JID me = PhoneJID("1", 1);
  std::shared_ptr<Device> sender = Paired(me);
  const JID reachable = PhoneJID("3", 0), unreachable = PhoneJID("3", 2);
  Paired(reachable);
  Paired(unreachable);
  DeviceEncryptor encryptor = Encryptor(*sender, {unreachable});
  auto encrypted =
      encryptor.EncryptForDevices({}, {reachable, unreachable}, "M", ToBytes("x"), {}, {});
  ASSERT_OK(encrypted);
  ASSERT_EQ(encrypted->participants.size(), 1u);
  EXPECT_EQ(std::get<JID>(encrypted->participants[0].attrs.at("jid")), reachable);

  // Asked for this one device alone, the encryptor reports the missing session as an error instead
  // of leaving the device out.
  EXPECT_TRUE(test::FailsWith(encryptor.EncryptForDevice({}, ToBytes("x"), unreachable, {}),
                              kErrNoSession));
  // The earlier message "x" to this device is not decrypted here, so this one has to decrypt
  // without it.
  auto single = encryptor.EncryptForDevice({}, ToBytes("one"), reachable, {});
  ASSERT_OK(single);
  EXPECT_EQ(Decrypt(reachable, me, single->first), ToBytes("one"));
}

TEST(SessionLocksTest, OverlappingSetsTakenFromManyThreadsNeverDeadlock) {
  SessionLocks locks;
  int counter = 0;  // guarded by the lock of "b"
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        // Both sets hold "b", so the plain int is incremented under one common lock. The second
        // set names "b" twice, so Lock must not wait on itself, and the guard lives until the end
        // of the round.
        const auto guard = i % 2 ? locks.Lock({"c", "b", "a"}) : locks.Lock({"b", "d", "b"});
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads of 200 rounds make 1600; a lost increment would leave less.
  EXPECT_EQ(counter, 1600);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace ostrel::tamsel
